// DecipherStream fed arbitrary blocks. The first byte picks the stream type
// and the form of the input:
//   bit 7 clear: the rest is received as it stands, cut into pieces whose
//     sizes are read from the input (u8 size, then that many bytes);
//   bit 7 set: the rest is plaintext that a CipherStream of the same type and
//     key enciphers; the cipher bytes are then changed by the edits that
//     follow a 0xff byte (u16 offset, u8 xor) and received in pieces of the
//     size that byte 1 gives, so that genuine blocks reach every check.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "crypt_cipherstream.h"
#include "crypt_decipherstream.h"
#include "fuzz_support.h"

using NS_CRYPT::CipherStream;
using NS_CRYPT::DecipherStream;
using NS_CRYPT::StreamType;

namespace {

GConstBuf key(size_t n)
{
    static const uint8_t bytes[32] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa,
                                      0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                      0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10};
    return n ? GConstBuf(bytes, n) : GConstBuf();
}

void drain(DecipherStream& rx)
{
    if (!rx.available()) return;
    GUniqueBuf out(rx.available(), 0, 0);
    if (!rx.read(out)) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzsupport::install();
    fuzzsupport::Reader in(data, size);
    const uint8_t mode = in.u8();
    const auto type = static_cast<StreamType>(mode & 3);
    // A key of the wrong length must give an empty stream, never a fault.
    const size_t keyLength = (mode & 0x40) ? 15 : 16;
    DecipherStream rx(type, key(type == StreamType::Raw ? 0 : keyLength));
    if (rx.empty()) return 0;

    if (!(mode & 0x80)) {
        while (in.left()) {
            const std::string_view piece = in.take(in.u8());
            if (!rx.pushCipherText(GConstBuf(piece.data(), piece.size()))) break;
            drain(rx);
        }
        return 0;
    }

    const size_t step = in.u8();
    std::string plain;
    while (in.left()) {
        const uint8_t c = in.u8();
        if (c == 0xff) break;
        plain.push_back(static_cast<char>(c));
    }
    CipherStream tx(type, key(type == StreamType::Raw ? 0 : keyLength));
    if (tx.empty()) return 0;
    // Plaintext in pieces of up to 97 bytes, so that blocks of many sizes form.
    for (size_t i = 0; i < plain.size(); i += 97)
        tx.pushPlainText(GBufView(plain.data() + i, std::min<size_t>(97, plain.size() - i)));
    std::string cipher;
    for (GUniqueBuf b = tx.pullCipherText(); !b.empty(); b = tx.pullCipherText())
        cipher.append(reinterpret_cast<const char*>(b.data()), b.size());
    bool edited = false;
    while (in.left() >= 3 && !cipher.empty()) {
        const size_t offset = in.u16() % cipher.size();
        const uint8_t x = in.u8();
        cipher[offset] = static_cast<char>(cipher[offset] ^ x);
        edited = edited || x != 0;
    }
    const size_t n = step ? step : cipher.size() + 1;
    bool ok = true;
    for (size_t i = 0; ok && i < cipher.size(); i += n) {
        ok = rx.pushCipherText(GConstBuf(cipher.data() + i, std::min(n, cipher.size() - i)));
        drain(rx);
    }
    // Unchanged blocks must pass and give back every plaintext byte.
    if (!edited && (!ok || rx.plainProduced() != plain.size())) std::abort();
    return 0;
}
