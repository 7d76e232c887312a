#pragma once
// PayloadFramer: the message layer of the link as a pure state machine, shared
// by the accepting side (PayloadConnection) and the connecting side
// (PayloadClient). Bytes in, events out: the adapter asks the layer below for
// exactly expected() bytes, hands each block to push(), and acts on the event.
// Nothing here touches a socket, a timer or an owner.
//
// Wire format. Integers little-endian, except the hello's address, which is an
// IPv4 address in network order (a.b.c.d as the bytes a b c d). Packed.
//
// Hello, 24 bytes, the first record of each side:
//   | off | size | field                                              |
//   |   0 |    4 | magic (u32), 0xBEEFFEED for the service link       |
//   |   4 |    4 | version (u32)                                      |
//   |   8 |    4 | minimum version (u32)                              |
//   |  12 |    4 | address: the sender's IPv4 address, 0 when none    |
//   |  16 |    8 | token (u64), always 0                              |
//
// Message header, 15 bytes, then data1, data2, data3 (a part of length 0 is
// absent from the stream):
//   | off | size | field                                              |
//   |   0 |    2 | header magic (u16) 0x5005: bytes 05 50              |
//   |   2 |    1 | type (u8); 0 is the heartbeat                      |
//   |   3 |    4 | length1 (u32)                                      |
//   |   7 |    4 | length2 (u32)                                      |
//   |  11 |    4 | length3 (u32)                                      |
//
// Receiving: Hello (24) -> Header (15) -> Data1/Data2/Data3 (their lengths,
// absent parts skipped) -> Header ... A hello is accepted when its magic
// matches and the version ranges overlap (peer version >= own minimum and own
// version >= peer minimum, unsigned). A header is valid when its magic is
// 0x5005, no part is longer than the part limit (checked before anything is
// allocated for it), and a heartbeat (type 0) announces no parts.
//
// Failure exit: push() answers Failed exactly once per failure; failure() and
// failText() say why. The framer then stays failed until reset().
//
// Sending (PayloadSender): a message is its header, then each part that holds
// data, handed to the layer below (a PayloadSink) in that order; a part
// longer than a length field holds is a failed check, and the send limit and
// the backlog limit are checked against the layer's queued bytes before
// anything is handed on.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core_gbufview.h"
#include "core_gconstbuf.h"
#include "core_gsharedbuf.h"
#include "core_guniquebuf.h"

namespace NS_COM {

// One received message.
struct Payload {
    uint32_t type = 0;
    GSharedBuf data1;
    GSharedBuf data2;
    GSharedBuf data3;
    uint32_t length1 = 0;
    uint32_t length2 = 0;
    uint32_t length3 = 0;
};

// The hello record's fields.
struct HelloRecord {
    uint32_t magic = 0;
    uint32_t version = 0;
    uint32_t minimumVersion = 0;
    uint32_t address = 0; // network order
    uint64_t token = 0;
};

// The message header's fields.
struct HeaderRecord {
    uint16_t magic = 0;
    uint8_t type = 0;
    uint32_t length1 = 0;
    uint32_t length2 = 0;
    uint32_t length3 = 0;
};

class PayloadFramer {
public:
    static constexpr size_t HELLO_SIZE = 24;
    static constexpr size_t HEADER_SIZE = 15;
    static constexpr uint16_t HEADER_MAGIC = 0x5005;
    static constexpr uint8_t HEARTBEAT_TYPE = 0;
    // The longest part a peer may announce.
    static constexpr uint32_t MAX_PART_SIZE = 16u * 1024u * 1024u;

    // What the receive side expects next (the values of d_waiting_for).
    enum WaitingFor : uint32_t { Hello = 0, Header = 1, Data1 = 2, Data2 = 3, Data3 = 4 };

    enum class Event {
        More,      // ask for expected() bytes and go on
        LinkUp,    // the peer's hello was accepted (peerHello())
        Message,   // a complete message of a type other than 0 (payload())
        Heartbeat, // a heartbeat arrived
        Failed,    // see failure(); the link must go down
    };

    enum class Failure {
        None,
        BlockSize,      // a block of another size than expected()
        State,          // the receive state is not one of WaitingFor
        HelloMagic,     // "invalid initial magic (0x%x vs 0x%x)"
        Version,        // "version mismatch - local:%u(%u) remote:%u(%u)"
        HeaderMagic,    // "header validation failed"
        HeartbeatParts, // "header validation failed"
        PartTooLarge,   // "part too large (%u > %u)"
    };

    PayloadFramer(uint32_t magic, uint32_t version, uint32_t minimumVersion);

    // Encoding.
    static GUniqueBuf encodeHello(const HelloRecord& hello);
    static GUniqueBuf encodeHeader(uint8_t type, uint32_t length1, uint32_t length2, uint32_t length3);
    [[nodiscard]] static bool decodeHello(GBufView bytes, HelloRecord& out);
    [[nodiscard]] static bool decodeHeader(GBufView bytes, HeaderRecord& out);

    // This side's hello with the given address (network order).
    HelloRecord ownHello(uint32_t address) const { return HelloRecord{d_magic, d_version, d_min_version, address, 0}; }

    // Receiving.
    // Back to waiting for the hello; the current message is emptied. The
    // peer's hello stays as it was.
    void reset();
    // Empties the current message only.
    void clearPayload() { d_payload = Payload(); }
    uint32_t waitingFor() const { return d_waiting_for; }
    // The size of the next block (never 0).
    uint32_t expected() const;
    // One block of exactly expected() bytes. The block's bytes are taken over
    // when it owns them.
    [[nodiscard]] Event push(GConstBuf& block);

    const HelloRecord& peerHello() const { return d_peer; }
    const Payload& payload() const { return d_payload; }
    Failure failure() const { return d_failure; }
    // The text of the last failure, "" for BlockSize and State (no peer data).
    const std::string& failText() const { return d_fail_text; }

    uint32_t magic() const { return d_magic; }
    uint32_t version() const { return d_version; }
    uint32_t minimumVersion() const { return d_min_version; }

    uint32_t maxPartSize() const { return d_max_part; }
    // Lowers (or restores) the part limit; tests use it.
    void setMaxPartSize(uint32_t bytes) { d_max_part = bytes; }

private:
    Event fail(Failure failure, std::string text);
    Event onHello(GConstBuf& block);
    Event onHeader(GConstBuf& block);
    Event onPart(GConstBuf& block);
    // Moves to the first non-zero part after the given state, or completes.
    Event next(uint32_t after);

    uint32_t d_magic;
    uint32_t d_version;
    uint32_t d_min_version;
    uint32_t d_max_part = MAX_PART_SIZE;
    uint32_t d_waiting_for = Hello;
    HelloRecord d_peer;
    Payload d_payload;
    Failure d_failure = Failure::None;
    std::string d_fail_text;
};

// Where the send side hands its bytes: the layer below of either end.
class PayloadSink {
public:
    virtual ~PayloadSink() = default;
    // Bytes accepted and not yet written.
    virtual uint64_t queuedBytes() const = 0;
    // Hands bytes on (it may take them over); false when it refuses them.
    [[nodiscard]] virtual bool send(GConstBuf& bytes) = 0;
};

// The send side of both ends.
class PayloadSender {
public:
    // The longest part a message carries: what its length field holds.
    static constexpr uint64_t MAX_PART = 0xFFFFFFFFull;
    // A peer that stops reading is dropped once more than this waits to be sent.
    static constexpr uint64_t MAX_BACKLOG = 64ull * 1024 * 1024;

    enum class Result {
        Sent,
        PartTooLarge,  // a part over MAX_PART (a failed check); nothing sent
        Full,          // over the send limit; nothing sent
        Backlog,       // "send queue too large (%u > %u)"; nothing sent, the link must go down
        HeaderRefused, // "failed sending message header"
        PartRefused,   // "failed sending data1 (%uB)" (data2, data3)
    };

    // One message; parts without data are not sent (their length is 0).
    [[nodiscard]] Result send(PayloadSink& sink, uint8_t type, GConstBuf& data1, GConstBuf& data2, GConstBuf& data3);
    // The text of the last Backlog, HeaderRefused or PartRefused.
    const std::string& failText() const { return d_fail_text; }

    // The send limit in bytes, 0 or below for none (the default).
    void setMaxQueued(int32_t bytes) { d_max_queued = bytes; }
    // The backlog limit in bytes, 0 for none.
    void setMaxBacklog(uint64_t bytes) { d_max_backlog = bytes; }

private:
    int32_t d_max_queued = -1;
    uint64_t d_max_backlog = MAX_BACKLOG;
    std::string d_fail_text;
};

// The heartbeat rule of both sides, once per period with the bytes that moved
// during it: a period in which nothing was received (while the link is set up
// and waiting for bytes) counts as missed; a period in which nothing was sent
// asks for a heartbeat. A heartbeat's own bytes are not something sent: the
// layer below counts them when they leave, in a period after the one that
// asked for them, and they are taken off the counts there, so an idle side
// sends one heartbeat in every period.
class HeartbeatCheck {
public:
    static constexpr uint32_t PERIOD_MS = 20000;
    static constexpr uint32_t MAX_MISSED = 3;

    struct Action {
        bool timeout = false;       // the link must go down ("heartbeat timeout")
        bool sendHeartbeat = false; // send a type-0 header
    };

    [[nodiscard]] Action period(uint64_t sent, uint64_t received, bool setUpAndWaiting);
    // The bytes of one heartbeat to send; the periods in which they leave do
    // not count them as sent.
    [[nodiscard]] GUniqueBuf heartbeat();
    // The layer below refused the heartbeat just made: its bytes never leave.
    void heartbeatRefused();
    void reset()
    {
        d_missed = 0;
        d_heartbeat_bytes = 0;
    }

    uint32_t missed() const { return d_missed; }
    uint32_t maxMissed() const { return d_max_missed; }
    void setMaxMissed(uint32_t n) { d_max_missed = n; }

private:
    uint32_t d_missed = 0;
    uint32_t d_max_missed = MAX_MISSED;
    // Heartbeat bytes handed down and not yet taken off a period's count.
    uint64_t d_heartbeat_bytes = 0;
};

} // namespace NS_COM
