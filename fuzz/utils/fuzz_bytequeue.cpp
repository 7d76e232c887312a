// ByteQueue driven by a program of operations read from the input, checked
// against a plain byte string holding what the queue must hold.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "utl_bytequeue.h"

namespace {

void expect(bool ok)
{
    if (!ok) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzsupport::install();
    fuzzsupport::Reader in(data, size);
    NS_UTL::ByteQueue q;
    std::string model;
    // Carries on across pushes and wraps after 255, so neighbouring bytes differ and a shifted
    // read fails the comparisons.
    uint8_t next = 0;
    while (in.left()) {
        const uint8_t op = in.u8();
        // Sizes a little past what is queued test the refusals too.
        const size_t n = (op & 8) ? in.u16() % 9000 : in.u8() % (model.size() + 3);
        // Bit 3 has already chosen the width of the size, so the low three bits pick the
        // operation: 0x0A is a peek with a two-byte size.
        switch (op & 7) {
        case 0:
        case 1: {
            std::string seg(n, 0);
            for (auto& c : seg) c = static_cast<char>(next++);
            q.push(GConstBuf(seg.data(), seg.size()));
            model += seg;
            break;
        }
        case 2: {
            std::string buf(n, 0);
            const bool ok = q.peek(buf.data(), n);
            expect(ok == (n <= model.size()));
            if (ok) expect(buf == model.substr(0, n));
            break;
        }
        case 3: {
            std::string buf(n, 0);
            const bool ok = q.read(buf.data(), n);
            expect(ok == (n <= model.size()));
            if (ok) {
                expect(buf == model.substr(0, n));
                model.erase(0, n);
            }
            break;
        }
        case 4: {
            GConstBuf b = q.pop(n);
            if (n <= model.size()) {
                expect(b.size() == n);
                // Compared before the model gives up the same bytes; the n == 0 test keeps memcmp
                // away from a possibly null pointer.
                expect(n == 0 || std::memcmp(b.data(), model.data(), n) == 0);
                model.erase(0, n);
            } else {
                expect(b.empty());
            }
            break;
        }
        case 5:
            // Unlike read and pop, a drop past the end is not refused: erase clamps, so dropping 7
            // of 5 bytes must leave both empty.
            q.drop(n);
            model.erase(0, n);
            break;
        case 6:
            // Only 0xF6 and 0xFE clear, which lets long queues build up.
            if ((op & 0xf0) == 0xf0) {
                q.clear();
                model.clear();
            }
            break;
        default: break;
        }
        // Holds after refusals too: a read of 7 from 5 queued bytes must leave 5.
        expect(q.size() == model.size());
        expect(q.empty() == model.empty());
    }
    return 0;
}
