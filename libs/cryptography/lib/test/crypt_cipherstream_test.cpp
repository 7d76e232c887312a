/*
 * Runs the two stream classes against each other, against a Python AES-GCM peer and against a
 * context set up by hand for each block. Plaintext goes in through pushPlainText, comes out of
 * pullCipherText as wire bytes and enters a DecipherStream, whose readable data is then compared
 * with the input. The wire starts with one 32-byte initial header, followed by blocks of a small
 * header and a ciphertext that ends in a 4-byte block counter. Both ends count blocks, so bytes
 * must arrive complete and in order, and each receiving check starts with a new stream. Reported
 * checks and log lines are shared state that SetUp clears.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypt_cipherstream.h"
#include "crypt_decipherstream.h"
#include "crypt_initialise.h"
#include "crypt_testsupport.h"

using NS_CRYPT::CipherStream;
using NS_CRYPT::DecipherStream;
using NS_CRYPT::StreamType;
using namespace crypttest;

namespace {

// 32 hex digits, so 16 bytes. The Python peer gets this same text on its command line, which keeps
// both sides on one key.
const std::string kKeyHex = "00112233445566778899aabbccddeeff";

GConstBuf key16()
{
    const auto k = unhex(kKeyHex);
    return GConstBuf(k.data(), k.size());
}

// Byte i is i * 7 + seed modulo 256, so byte 40 with seed 0 is 280 - 256 = 24. As 7 is odd, all
// 256 values occur before the sequence repeats, which puts zero bytes and high bytes into the
// payload.
std::string pattern(size_t n, int seed = 0)
{
    std::string s(n, 0);
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed) & 0xff);
    return s;
}

// Everything the stream has to send, concatenated.
std::string drain(CipherStream& tx)
{
    // An empty buffer marks the end. One pull hands out no more than one full block, so a single
    // call would lose the rest of a longer payload.
    std::string out;
    for (GUniqueBuf b = tx.pullCipherText(); !b.empty(); b = tx.pullCipherText()) out += text(b);
    return out;
}

// Takes everything decrypted so far and returns an empty string if there is nothing. The read is
// checked with EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
std::string readAll(DecipherStream& rx)
{
    GUniqueBuf buf(rx.available(), 0, 0);
    if (buf.empty()) return std::string();
    EXPECT_TRUE(rx.read(buf));
    return text(buf);
}

// The result is that of pushCipherText. An incomplete block still gives true, as the split tests
// rely on; false means the stream refused the bytes.
bool push(DecipherStream& rx, const std::string& bytes)
{
    return rx.pushCipherText(GConstBuf(bytes.data(), bytes.size()));
}

class StreamTest : public ::testing::Test {
protected:
    // Tests count the entries of checks() exactly, so entries left by an earlier test must be gone
    // before the body runs.
    void SetUp() override { clear(); }
};

} // namespace

// Pins the block boundary: 4096 plain bytes fill one block exactly, and byte 4097 goes into a
// partial block of its own.
TEST_F(StreamTest, FullAndPartialBlocks)
{
    CipherStream tx(StreamType::GCM_128, key16());
    ASSERT_EQ(tx.type(), StreamType::GCM_128);
    EXPECT_FALSE(tx.hasCipherText());
    EXPECT_TRUE(tx.pullCipherText().empty()); // no payload: not even the initial header

    const std::string p = pattern(4096);
    ASSERT_TRUE(tx.pushPlainText(GBufView(p)));
    // 32 bytes of initial header, 32 of block header, then 4096 plain bytes plus the 4-byte
    // counter.
    EXPECT_EQ(tx.queuedBytes(), 32u + 32 + 4100); // queued at once
    size_t plain = 0;
    GUniqueBuf first = tx.pullCipherText(&plain);
    EXPECT_EQ(plain, 4096u);
    ASSERT_EQ(first.size(), 32u + 32 + 4100);
    // Little endian magic 0x77779999, then 0x20 for the 32-byte initial header, type 2, block
    // header size 0x20 = 32, and the first filler byte.
    EXPECT_EQ(hex(first.data(), 8), "9999777720022000");
    // The block marker, then the length low byte first: 04 10 is 0x1004 = 4100, which covers the
    // ciphertext with its counter but not the block header.
    EXPECT_EQ(hex(first.data() + 32, 4), "bbbb0410");
    EXPECT_TRUE(tx.pullCipherText().empty());

    CipherStream tx2(StreamType::GCM_128, key16());
    const std::string p2 = pattern(4097);
    ASSERT_TRUE(tx2.pushPlainText(GBufView(p2)));
    GUniqueBuf a = tx2.pullCipherText(&plain);
    EXPECT_EQ(plain, 4096u);
    EXPECT_EQ(a.size(), 32u + 32 + 4100);
    GUniqueBuf b = tx2.pullCipherText(&plain);
    EXPECT_EQ(plain, 1u);
    // One plain byte plus the 4-byte counter. The initial header went out with the first block and
    // is not repeated.
    EXPECT_EQ(b.size(), 32u + 5);
    EXPECT_EQ(tx2.fullBlocksPulled(), 1u);
    EXPECT_EQ(tx2.partialBlocksPulled(), 1u);
    EXPECT_EQ(tx2.plainPushed(), 4097u);
    EXPECT_EQ(tx2.plainPulled(), 4097u);
    // The sizes have to be read here, before both buffers are moved into the receiver below.
    EXPECT_EQ(tx2.cipherPulled(), a.size() + b.size());

    DecipherStream rx(StreamType::GCM_128, key16());
    ASSERT_TRUE(rx.pushCipherText(GConstBuf(std::move(a))));
    ASSERT_TRUE(rx.pushCipherText(GConstBuf(std::move(b))));
    EXPECT_EQ(readAll(rx), p2);
    EXPECT_TRUE(checks().empty());
}

TEST_F(StreamTest, RoundTripEveryTypeAndEverySplit)
{
    for (StreamType type : {StreamType::Raw, StreamType::GCM_128, StreamType::CBC_128}) {
        const bool keyed = type != StreamType::Raw;
        CipherStream tx(type, keyed ? key16() : GConstBuf());
        ASSERT_EQ(tx.type(), type);
        // 5004 bytes, which makes one full block and a partial one of 908.
        const std::string p = pattern(5000, 3) + "tail";
        ASSERT_TRUE(tx.pushPlainText(GBufView(p)));
        const std::string wire = drain(tx);
        // Pushed after the stream has been drained, so it becomes a third block whose counter must
        // carry on from the first two.
        ASSERT_TRUE(tx.pushPlainText(GBufView(std::string_view("more"))));
        const std::string wire2 = drain(tx);

        // Whole, then cut at every point of the first 200 bytes and of the end.
        std::vector<size_t> cuts;
        // Trying every cut would be slow, so the middle is sampled at each 97th byte. The dense
        // start covers the initial header and the first block header. The cuts 0 and wire.size()
        // make one of the two pushes empty, which has to succeed as well.
        for (size_t i = 0; i <= wire.size(); ++i)
            if (i < 200 || i + 100 > wire.size() || i % 97 == 0) cuts.push_back(i);
        for (size_t cut : cuts) {
            // A new receiver for each cut, since the block count of a used one would no longer
            // match a wire that starts at block 1.
            DecipherStream rx(type, keyed ? key16() : GConstBuf());
            ASSERT_TRUE(push(rx, wire.substr(0, cut))) << cut;
            ASSERT_TRUE(push(rx, wire.substr(cut))) << cut;
            ASSERT_TRUE(push(rx, wire2));
            ASSERT_EQ(readAll(rx), p + "more") << tx.name() << " cut " << cut;
            // Two blocks for the 5004 bytes and one for "more".
            EXPECT_EQ(rx.expected(), 3u);
        }
        // One byte at a time.
        DecipherStream rx(type, keyed ? key16() : GConstBuf());
        // Every header field and every ciphertext is now spread over several pushes, so the
        // receiver has to keep partial input between calls.
        for (char c : wire) ASSERT_TRUE(push(rx, std::string(1, c)));
        EXPECT_EQ(readAll(rx), p);
    }
    EXPECT_TRUE(checks().empty());
}

TEST_F(StreamTest, ConstructionAndMisuse)
{
    // One byte short, one byte long and no key at all. The constructors report a bad key by
    // leaving the type at None, and a sender in that state refuses plaintext.
    for (size_t n : {15u, 17u, 0u}) {
        std::vector<uint8_t> k(n, 1);
        CipherStream tx(StreamType::GCM_128, GConstBuf(k.data(), k.size()));
        EXPECT_EQ(tx.type(), StreamType::None) << n;
        EXPECT_FALSE(tx.pushPlainText(GBufView(std::string_view("x"))));
        DecipherStream rx(StreamType::GCM_128, GConstBuf(k.data(), k.size()));
        EXPECT_EQ(rx.type(), StreamType::None);
    }
    CipherStream none(StreamType::None, GConstBuf());
    EXPECT_EQ(none.type(), StreamType::None);
    EXPECT_EQ(none.name(), "None");
    EXPECT_EQ(NS_CRYPT::streamTypeName(9), "?");

    CipherStream tx(StreamType::GCM_128, key16());
    // Caller bytes that leave ahead of the encrypted data. They are accepted until payload is
    // queued; after that the call returns false and reports one check.
    EXPECT_TRUE(tx.pushHeader(GConstBuf("hello", 5)));
    const std::string p = pattern(4096);
    ASSERT_TRUE(tx.pushPlainText(GBufView(p)));
    clear();
    EXPECT_FALSE(tx.pushHeader(GConstBuf("late", 4)));
    EXPECT_EQ(checks().size(), 1u);
    // Starts at a value that cannot be right, so the 0 expected below proves that the pull wrote
    // it.
    size_t plain = 9;
    // The refused "late" is not in the output, and the header comes out in a pull of its own that
    // counts no plaintext.
    EXPECT_EQ(text(tx.pullCipherText(&plain)), "hello");
    EXPECT_EQ(plain, 0u);
    // The initial header of the stream still precedes the first block, even though other bytes
    // were sent before it.
    EXPECT_EQ(tx.pullCipherText(&plain).size(), 32u + 32 + 4100);
}

TEST_F(StreamTest, RawCounterOnlyBlockIsRefused)
{
    DecipherStream rx(StreamType::Raw, GConstBuf());
    // Seven header bytes with type 1 and block header size 4, filled up with 25 zero bytes to the
    // full 32.
    std::string initial = unhex_str("99997777200104") + std::string(25, '\0');
    EXPECT_TRUE(push(rx, initial));
    // Marker, length 4, then counter 1. The counter is the expected one, but it takes up all 4
    // bytes and leaves no payload, and that is what gets refused.
    EXPECT_FALSE(push(rx, unhex_str("bbbb040001000000")));
    EXPECT_EQ(checks().size(), 1u);
}

// Each header is 7 significant bytes plus 25 zero bytes, given to a GCM receiver. The first case
// passes although its type byte is 3: a block header size that fits is enough. In the last case
// the size is 0x14 = 20, where this stream needs 32.
TEST_F(StreamTest, InitialHeaderChecks)
{
    struct Case {
        const char* name;
        std::string header;
        bool ok;
    } cases[] = {
        {"other type byte, same header size", unhex_str("99997777200320") + std::string(25, '\0'), true},
        {"wrong magic", unhex_str("99997778200220") + std::string(25, '\0'), false},
        {"wrong size", unhex_str("99997777210220") + std::string(25, '\0'), false},
        {"wrong header size", unhex_str("99997777200214") + std::string(25, '\0'), false},
    };
    for (const auto& c : cases) {
        clear();
        DecipherStream rx(StreamType::GCM_128, key16());
        EXPECT_EQ(push(rx, c.header), c.ok) << c.name;
        EXPECT_EQ(hasLine("WARN CRYPT::DecipherStream::process - invalid initial ("), !c.ok) << c.name;
    }
    // clear() runs in every turn, so this line belongs to the last case. It prints the magic in
    // hex and the other fields in decimal, hence 20 for the byte 0x14.
    EXPECT_TRUE(hasLine("invalid initial (77779999:32:2:20)")) << (lines().empty() ? "" : lines().back());
}

// Changes one part of the second block at a time. The receiver must refuse the block, keep the
// first block readable and add nothing from the damaged one.
TEST_F(StreamTest, TamperedBlocksDeliverNothingOfTheirPlaintext)
{
    CipherStream tx(StreamType::GCM_128, key16());
    ASSERT_TRUE(tx.pushPlainText(GBufView(std::string_view("first block"))));
    const std::string one = text(tx.pullCipherText()); // initial header + block 1
    ASSERT_TRUE(tx.pushPlainText(GBufView(std::string_view("second block"))));
    const std::string two = text(tx.pullCipherText());
    struct Case {
        const char* name;
        size_t offset;  // in block two
        // The longer length needs the extra byte: without it the receiver would just wait for the
        // rest of the block and the push would succeed.
        bool lengthFix; // grows the length and appends a byte
    } cases[] = {
        {"IV", 4, false},    {"tag", 20, false}, {"ciphertext", 33, false}, {"counter bytes", 32 + 12, false},
        {"length", 2, true},
    };
    for (const auto& c : cases) {
        clear();
        std::string bad = two;
        if (c.lengthFix) {
            // Low byte of the length: 12 text bytes and 4 counter bytes make 16, which becomes 17.
            bad[2] = static_cast<char>(bad[2] + 1);
            bad.push_back('x');
        } else {
            // Flips a single bit. Offset 4 is the first IV byte and 20 lies in the tag. The text
            // "second block" fills 32 to 43, so 32 + 12 is the first encrypted counter byte.
            bad[c.offset] = static_cast<char>(bad[c.offset] ^ 0x01);
        }
        DecipherStream rx(StreamType::GCM_128, key16());
        ASSERT_TRUE(push(rx, one));
        EXPECT_FALSE(push(rx, bad)) << c.name;
        EXPECT_EQ(readAll(rx), "first block") << c.name;
        EXPECT_TRUE(hasLine("failed decrypt final")) << c.name;
        // A broken stream stays broken.
        EXPECT_FALSE(push(rx, two));
    }
}

TEST_F(StreamTest, ReplayedBlockFailsOnTheCounter)
{
    CipherStream tx(StreamType::GCM_128, key16());
    std::vector<std::string> blocks;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(tx.pushPlainText(GBufView(std::string_view("abc"))));
        blocks.push_back(text(tx.pullCipherText()));
    }
    DecipherStream rx(StreamType::GCM_128, key16());
    ASSERT_TRUE(push(rx, blocks[0]));
    ASSERT_TRUE(push(rx, blocks[1]));
    // The repeated block is authentic and decrypts, so the counter inside it is what gives it
    // away: it says 2 where the third block has to say 3.
    EXPECT_FALSE(push(rx, blocks[1]));
    EXPECT_TRUE(hasLine(" - block counter mismatch for GCM_128: 2 != 3"));
    EXPECT_EQ(readAll(rx), "abcabc");
}

TEST_F(StreamTest, PythonPeerReadsAndWritesTheSameBlocks)
{
    CRYPT_SKIP_WITHOUT_HOST_TOOLS();
    // Our blocks, decrypted by Python.
    CipherStream tx(StreamType::GCM_128, key16());
    std::string wire;
    for (const char* part : {"one", "two", "three"}) {
        ASSERT_TRUE(tx.pushPlainText(GBufView(std::string_view(part))));
        wire += text(tx.pullCipherText());
    }
    writeFile(scratch() + "/ours.bin", wire.data(), wire.size());
    // Second implementation of the wire format, used in both directions. AESGCM takes and returns
    // the tag behind the ciphertext while the wire has it in the block header, so the script moves
    // it. "beta" * 1024 is 4096 bytes, which tests a full block from the peer.
    const std::string py = R"(
import sys, struct
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = bytes.fromhex(sys.argv[1]); mode = sys.argv[2]; path = sys.argv[3]
g = AESGCM(key)
if mode == "read":
    d = open(path, "rb").read()
    magic, size, typ, hs = struct.unpack_from("<IBBB", d, 0)
    assert (magic, size, typ, hs) == (0x77779999, 32, 2, 32)
    pos = 32; out = []
    while pos < len(d):
        marker, length = struct.unpack_from("<HH", d, pos)
        assert marker == 0xBBBB
        iv = d[pos+4:pos+16]; tag = d[pos+16:pos+32]; ct = d[pos+32:pos+32+length]
        pt = g.decrypt(iv, ct + tag, None)
        out.append("%s:%d" % (pt[:-4].decode(), struct.unpack("<I", pt[-4:])[0]))
        pos += 32 + length
    print(" ".join(out))
else:
    import os
    d = struct.pack("<IBBB", 0x77779999, 32, 2, 32) + bytes(25)
    for n, text in enumerate([b"alpha", b"beta" * 1024, b"gamma"], 1):
        iv = os.urandom(12)
        ct = g.encrypt(iv, text + struct.pack("<I", n), None)
        d += struct.pack("<HH", 0xBBBB, len(ct) - 16) + iv + ct[-16:] + ct[:-16]
    open(path, "wb").write(d)
)";
    writeFile(scratch() + "/gcm.py", py.data(), py.size());
    int rc = 0;
    const std::string out =
        run("/usr/bin/python3 " + scratch() + "/gcm.py " + kKeyHex + " read " + scratch() + "/ours.bin", &rc);
    ASSERT_EQ(rc, 0) << out;
    // Text and decrypted counter of each block; counting starts at 1.
    EXPECT_EQ(out, "one:1 two:2 three:3\n");

    run("/usr/bin/python3 " + scratch() + "/gcm.py " + kKeyHex + " write " + scratch() + "/theirs.bin", &rc);
    ASSERT_EQ(rc, 0);
    DecipherStream rx(StreamType::GCM_128, key16());
    ASSERT_TRUE(push(rx, readFile(scratch() + "/theirs.bin")));
    std::string beta;
    for (int i = 0; i < 1024; ++i) beta += "beta";
    EXPECT_EQ(readAll(rx), "alpha" + beta + "gamma");
    EXPECT_TRUE(checks().empty());
}

// Blocks of a stream keyed once decrypt with a context set up afresh from
// key and IV for every block, as a stream that re-keyed per block made them.
TEST_F(StreamTest, BlocksDecryptWithAContextKeyedPerBlock)
{
    using NS_CRYPT::AESContext;
    using NS_CRYPT::AESWrapper;
    // Kept in a named variable because the views passed to the contexts below refer to its bytes.
    const auto key = unhex(kKeyHex);
    for (StreamType type : {StreamType::GCM_128, StreamType::CBC_128}) {
        const bool gcm = type == StreamType::GCM_128;
        SCOPED_TRACE(gcm ? "GCM_128" : "CBC_128");
        CipherStream tx(type, key16());
        const std::string p = pattern(3 * 4096 + 100, 5);
        ASSERT_TRUE(tx.pushPlainText(GBufView(p)));
        // Drops the initial header so that the loop starts at a block header.
        std::string wire = drain(tx).substr(32);
        // Marker and length take 4 bytes. GCM adds a 12-byte IV and a 16-byte tag, making 32; CBC
        // adds a 16-byte IV and no tag, making 20.
        const size_t hs = gcm ? 32 : 20, ivLength = gcm ? 12 : 16;
        std::string plain;
        uint32_t counter = 0;
        while (!wire.empty()) {
            ASSERT_GE(wire.size(), hs);
            const auto* h = reinterpret_cast<const uint8_t*>(wire.data());
            // Little endian, counting the bytes after the block header. For CBC that includes the
            // padding, so plaintext sizes must be taken from the decrypted output.
            const size_t length = h[2] | (h[3] << 8);
            ASSERT_GE(wire.size(), hs + length);
            AESWrapper each(gcm ? AESContext::GCM : AESContext::CBC);
            const GBufView iv(h + 4, ivLength);
            if (gcm)
                ASSERT_TRUE(each.initGCMDecrypt(GBufView(key.data(), key.size()), iv, GBufView(h + 16, 16)));
            else
                ASSERT_TRUE(each.init(AESWrapper::Decrypt, GBufView(key.data(), key.size()), iv));
            GUniqueBuf out;
            ASSERT_TRUE(each.finish(GBufView(h + hs, length), out));
            ASSERT_GT(out.size(), 4u);
            // The counter is the last 4 bytes of the decrypted block, low byte first.
            const uint8_t* c = out.data() + out.size() - 4;
            EXPECT_EQ(c[0] | (c[1] << 8) | (c[2] << 16) | (static_cast<uint32_t>(c[3]) << 24), ++counter);
            plain.append(reinterpret_cast<const char*>(out.data()), out.size() - 4);
            wire.erase(0, hs + length);
        }
        // Three full blocks and one of 100 bytes.
        EXPECT_EQ(counter, 4u);
        EXPECT_EQ(plain, p);
    }
    EXPECT_TRUE(checks().empty());
}

namespace {
uint8_t g_next = 0;
// Hands out 0, 1, 2 and so on, going back to 0 after 255. The position lives in g_next across
// calls, so a run repeats only if g_next is reset first.
bool countingSource(uint8_t* out, size_t n)
{
    for (size_t i = 0; i < n; ++i) out[i] = g_next++;
    return true;
}
} // namespace

// A replaced random source gives the IVs (so a fuzz run repeats exactly);
// without it the IVs come from OpenSSL again.
TEST_F(StreamTest, RandomSourceGivesTheIvs)
{
    const std::string p = pattern(5000);
    auto wire = [&] {
        CipherStream tx(StreamType::GCM_128, key16());
        EXPECT_TRUE(tx.pushPlainText(GBufView(p)));
        return drain(tx);
    };
    NS_CRYPT::setRandomSource(&countingSource);
    g_next = 0;
    const std::string a = wire();
    g_next = 0;
    const std::string b = wire();
    // The source is set for the whole process. Left in place, it would also supply the IVs of the
    // tests that run later.
    NS_CRYPT::setRandomSource(nullptr);
    const std::string c = wire();
    EXPECT_EQ(a, b);
    // The first IV follows the initial header and the 4 bytes of marker and length. It gets the
    // source's first 12 bytes, so nothing else draws from the source before it.
    EXPECT_EQ(hex(reinterpret_cast<const uint8_t*>(a.data()) + 32 + 4, 12), "000102030405060708090a0b");
    EXPECT_NE(a.substr(32 + 4, 12), c.substr(32 + 4, 12));
    DecipherStream rx(StreamType::GCM_128, key16());
    ASSERT_TRUE(push(rx, a));
    EXPECT_EQ(readAll(rx), p);
    EXPECT_TRUE(checks().empty());
}
