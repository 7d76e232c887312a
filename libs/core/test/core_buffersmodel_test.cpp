// Random operation scripts against the buffer types, checked step by step
// against a std::vector model. Offsets and lengths near SIZE_MAX are mixed in
// so that every range test is exercised where a naive sum would wrap.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "core_checkcapture.h"
#include "core_gbufview.h"
#include "core_gconstbuf.h"
#include "core_gsharedbuf.h"
#include "core_guniquebuf.h"

namespace {

using Model = std::vector<uint8_t>;

class BuffersModel : public pwtest::CheckCapture {
protected:
    // The constant seed makes every run draw the same scripts, so the script and step numbers in a
    // failure's trace are enough to replay it. Adding or removing a draw anywhere shifts all the
    // steps after it.
    std::mt19937_64 d_rng{12345};

    // Five draws in eight stay within 0..limit. The others land on limit..limit + 2, just below
    // and at PTRDIFF_MAX, or within 3 of SIZE_MAX. With limit 10 the third case gives 10, 11 or
    // 12, so both sides of the boundary get hit.
    size_t pickSize(size_t limit)
    {
        switch (d_rng() % 8) {
        case 0: return SIZE_MAX - d_rng() % 4;
        case 1: return static_cast<size_t>(PTRDIFF_MAX) - d_rng() % 4;
        case 2: return limit + d_rng() % 3;
        default: return limit ? d_rng() % (limit + 1) : 0;
        }
    }
    uint8_t byte() { return static_cast<uint8_t>(d_rng()); }

    // A failed ASSERT here leaves only this helper, not the test that called it, so the step loop
    // has to ask for a fatal failure itself. The bytes are compared only when there are some,
    // since data() may be null for an empty window and memcmp must not be given null.
    static void expectSame(const GBufView& v, const Model& m)
    {
        ASSERT_EQ(v.size(), m.size());
        if (!m.empty()) {
            ASSERT_EQ(std::memcmp(v.data(), m.data(), m.size()), 0);
        }
    }
};

TEST_F(BuffersModel, RandomScriptsMatchTheModel)
{
    for (int script = 0; script < 200; ++script) {
        GUniqueBuf buf;
        Model m;
        for (int step = 0; step < 200; ++step) {
            SCOPED_TRACE(::testing::Message() << "script " << script << " step " << step);
            switch (d_rng() % 10) {
            case 0: { // append fresh bytes or bytes from the own window
                const size_t n = d_rng() % 40;
                std::vector<uint8_t> bytes(n);
                for (auto& b : bytes) b = byte();
                if (!m.empty() && d_rng() % 3 == 0) {
                    const size_t off = d_rng() % m.size();
                    const size_t len = d_rng() % (m.size() - off + 1);
                    Model add(m.begin() + static_cast<ptrdiff_t>(off), m.begin() + static_cast<ptrdiff_t>(off + len));
                    buf.append(buf.data() + off, len);
                    m.insert(m.end(), add.begin(), add.end());
                } else {
                    buf.append(bytes.data(), n);
                    m.insert(m.end(), bytes.begin(), bytes.end());
                }
                break;
            }
            case 1: { // adjust within or beyond the room
                const ptrdiff_t front = static_cast<ptrdiff_t>(d_rng() % 17) - 8;
                const ptrdiff_t back = static_cast<ptrdiff_t>(d_rng() % 17) - 8;
                const ptrdiff_t newLen = static_cast<ptrdiff_t>(m.size()) + back - front;
                const bool hasData = buf.data() != nullptr;
                if ((!hasData && back - front < 0) || (hasData && newLen < 0)) {
                    EXPECT_THROW(buf.adjust(front, back), std::out_of_range);
                    break;
                }
                buf.adjust(front, back);
                Model next(static_cast<size_t>(hasData ? newLen : back - front));
                std::vector<bool> known(next.size(), false);
                if (hasData) {
                    for (size_t i = 0; i < next.size(); ++i) {
                        const ptrdiff_t src = static_cast<ptrdiff_t>(i) + front;
                        if (src >= 0 && static_cast<size_t>(src) < m.size()) {
                            next[i] = m[static_cast<size_t>(src)];
                            known[i] = true;
                        }
                    }
                }
                for (size_t i = 0; i < next.size(); ++i) {
                    if (!known[i]) {
                        next[i] = byte();
                        buf.copyFrom(&next[i], 1, i);
                    }
                }
                m.swap(next);
                break;
            }
            case 2: { // copyFrom, in or out of range
                const size_t n = pickSize(m.size());
                const size_t off = pickSize(m.size());
                if (n == 0) {
                    buf.copyFrom("x", 0, off);
                } else if (n > m.size() || off > m.size() - n) {
                    EXPECT_THROW(buf.copyFrom("x", n, off), std::out_of_range);
                } else {
                    std::vector<uint8_t> bytes(n);
                    for (auto& b : bytes) b = byte();
                    buf.copyFrom(bytes.data(), n, off);
                    std::memcpy(m.data() + off, bytes.data(), n);
                }
                break;
            }
            case 3: { // dataAt
                const size_t off = pickSize(m.size());
                if (off < m.size())
                    EXPECT_EQ(*buf.dataAt(off), m[off]);
                else if (off == m.size())
                    EXPECT_EQ(buf.dataAt(off), buf.data() ? buf.data() + off : nullptr);
                else
                    EXPECT_THROW(buf.dataAt(off), std::out_of_range);
                break;
            }
            case 4: { // segment and view operations
                const size_t off = pickSize(m.size());
                const ptrdiff_t len = d_rng() % 2 ? -1 : static_cast<ptrdiff_t>(pickSize(m.size()) & PTRDIFF_MAX);
                GBufView seg = buf.segment(off, len);
                const size_t want =
                    len < 0 ? (off < m.size() ? m.size() - off : 0)
                            : (static_cast<size_t>(len) <= m.size() && off <= m.size() - static_cast<size_t>(len)
                                   ? static_cast<size_t>(len)
                                   : 0);
                Model part;
                if (want)
                    part.assign(m.begin() + static_cast<ptrdiff_t>(off),
                                m.begin() + static_cast<ptrdiff_t>(off + want));
                expectSame(seg, part);
                GBufView v = buf.view();
                const bool bad = len < 0 ? off > m.size()
                                         : (len != 0 && (m.empty() || static_cast<size_t>(len) > m.size() ||
                                                         off > m.size() - static_cast<size_t>(len)));
                if (bad) {
                    EXPECT_ANY_THROW(v.segmented(off, len));
                } else {
                    expectSame(v.segmented(off, len), part);
                }
                break;
            }
            case 5: { // reserve
                const ptrdiff_t h = static_cast<ptrdiff_t>(d_rng() % 20) - 4;
                const ptrdiff_t t = static_cast<ptrdiff_t>(d_rng() % 20) - 4;
                const size_t oldHead = buf.headRoom(), oldTail = buf.tailRoom();
                buf.reserve(h, t);
                if (buf.data()) {
                    EXPECT_GE(buf.headRoom(), static_cast<size_t>(std::max<ptrdiff_t>(h, 0)) < oldHead
                                                  ? oldHead
                                                  : static_cast<size_t>(std::max<ptrdiff_t>(h, 0)));
                    EXPECT_GE(buf.tailRoom(), static_cast<size_t>(std::max<ptrdiff_t>(t, 0)) < oldTail
                                                  ? oldTail
                                                  : static_cast<size_t>(std::max<ptrdiff_t>(t, 0)));
                }
                break;
            }
            case 6: { // through GSharedBuf, sometimes with a second holder
                const bool wasEmpty = buf.size() == 0;
                GSharedBuf s(std::move(buf));
                if (wasEmpty) break; // an empty window stays with its source
                EXPECT_EQ(buf.data(), nullptr);
                GSharedBuf other;
                if (d_rng() % 2) other = s;
                buf = s.toUnique();
                if (m.empty()) break;
                if (other.data()) {
                    expectSame(other, m);
                }
                break;
            }
            case 7: { // through GConstBuf: narrow it, then take it back
                GConstBuf c(std::move(buf));
                if (!m.empty() && d_rng() % 2) {
                    const size_t off = d_rng() % m.size();
                    c.segmented(off, -1);
                    m.erase(m.begin(), m.begin() + static_cast<ptrdiff_t>(off));
                }
                GConstBuf extra;
                if (d_rng() % 2) extra = c.share();
                expectSame(c, m);
                buf = c.toUnique();
                if (extra.data()) expectSame(extra, m);
                break;
            }
            case 8: { // through a view and its owning copy
                GConstBuf v;
                v.setView(buf.data(), buf.size());
                GConstBuf owned(std::move(v));
                buf.reset();
                expectSame(owned, m);
                buf = owned.toUnique();
                break;
            }
            default: { // copyTo
                GConstBuf c(buf.data(), buf.size());
                std::vector<uint8_t> out(m.size() + 1);
                const size_t n = pickSize(m.size());
                if (n == 0)
                    c.copyTo(out.data(), 0);
                else if (n > m.size())
                    EXPECT_THROW(c.copyTo(out.data(), n), std::out_of_range);
                else {
                    c.copyTo(out.data(), n);
                    EXPECT_EQ(std::memcmp(out.data(), m.data(), n), 0);
                }
                break;
            }
            }
            if (m.empty() && buf.size() == 0) continue;
            expectSame(buf, m);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

} // namespace
