#include "com_payloadframer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core_assert.h"
#include "core_bytecodec.h"
#include "core_varargs.h"

namespace NS_COM {

using NS_CORE::getU16;
using NS_CORE::getU32;
using NS_CORE::getU64;
using NS_CORE::putU16;
using NS_CORE::putU32;
using NS_CORE::putU64;

PayloadFramer::PayloadFramer(uint32_t magic, uint32_t version, uint32_t minimumVersion)
    : d_magic(magic), d_version(version), d_min_version(minimumVersion)
{}

GUniqueBuf PayloadFramer::encodeHello(const HelloRecord& hello)
{
    GUniqueBuf b(HELLO_SIZE);
    uint8_t* p = b.data();
    putU32(p, hello.magic);
    putU32(p + 4, hello.version);
    putU32(p + 8, hello.minimumVersion);
    // Already in network order: the octets go out as they lie in memory.
    std::memcpy(p + 12, &hello.address, 4);
    putU64(p + 16, hello.token);
    return b;
}

// Checks the size only and leaves out untouched on false; magic and versions are judged in
// onHello().
bool PayloadFramer::decodeHello(GBufView bytes, HelloRecord& out)
{
    if (bytes.size() != HELLO_SIZE) return false;
    const uint8_t* p = bytes.data();
    out.magic = getU32(p);
    out.version = getU32(p + 4);
    out.minimumVersion = getU32(p + 8);
    std::memcpy(&out.address, p + 12, 4);
    out.token = getU64(p + 16);
    return true;
}

GUniqueBuf PayloadFramer::encodeHeader(uint8_t type, uint32_t length1, uint32_t length2, uint32_t length3)
{
    GUniqueBuf b(HEADER_SIZE);
    uint8_t* p = b.data();
    putU16(p, HEADER_MAGIC);
    p[2] = type;
    // The lengths lie unaligned at 3, 7 and 11. HeaderRecord is padded in memory, so it can't be
    // copied out whole.
    putU32(p + 3, length1);
    putU32(p + 7, length2);
    putU32(p + 11, length3);
    return b;
}

bool PayloadFramer::decodeHeader(GBufView bytes, HeaderRecord& out)
{
    if (bytes.size() != HEADER_SIZE) return false;
    const uint8_t* p = bytes.data();
    out.magic = getU16(p);
    out.type = p[2];
    out.length1 = getU32(p + 3);
    out.length2 = getU32(p + 7);
    out.length3 = getU32(p + 11);
    return true;
}

// The limit from setMaxPartSize() also survives.
void PayloadFramer::reset()
{
    d_waiting_for = Hello;
    d_payload = Payload();
    d_failure = Failure::None;
    d_fail_text.clear();
}

uint32_t PayloadFramer::expected() const
{
    switch (d_waiting_for) {
    case Hello: return HELLO_SIZE;
    case Header: return HEADER_SIZE;
    case Data1: return d_payload.length1;
    case Data2: return d_payload.length2;
    case Data3: return d_payload.length3;
    default: return HEADER_SIZE;
    }
}

PayloadFramer::Event PayloadFramer::fail(Failure failure, std::string text)
{
    d_failure = failure;
    d_fail_text = std::move(text);
    // Drops parts already received; a message is never left half filled after a failure.
    d_payload = Payload();
    return Event::Failed;
}

// Pushing again after a failure replaces its reason with State and empties the text, so read
// failure() and failText() first.
PayloadFramer::Event PayloadFramer::push(GConstBuf& block)
{
    // A failed framer stays failed until reset().
    if (d_failure != Failure::None || d_waiting_for > Data3) return fail(Failure::State, std::string());
    if (block.size() != expected()) return fail(Failure::BlockSize, std::string());
    switch (d_waiting_for) {
    case Hello: return onHello(block);
    case Header: return onHeader(block);
    default: return onPart(block);
    }
}

PayloadFramer::Event PayloadFramer::onHello(GConstBuf& block)
{
    HelloRecord h;
    if (!decodeHello(block.view(), h)) return fail(Failure::BlockSize, std::string());
    if (h.magic != d_magic)
        return fail(Failure::HelloMagic,
                    NS_CORE::VarArgs::format("invalid initial magic (0x%x vs 0x%x)", h.magic, d_magic));
    if (!(h.version >= d_min_version && d_version >= h.minimumVersion))
        return fail(Failure::Version, NS_CORE::VarArgs::format("version mismatch - local:%u(%u) remote:%u(%u)",
                                                               d_version, d_min_version, h.version, h.minimumVersion));
    d_peer = h;
    d_waiting_for = Header;
    return Event::LinkUp;
}

PayloadFramer::Event PayloadFramer::onHeader(GConstBuf& block)
{
    HeaderRecord h;
    if (!decodeHeader(block.view(), h)) return fail(Failure::BlockSize, std::string());
    if (h.magic != HEADER_MAGIC) return fail(Failure::HeaderMagic, "header validation failed");
    const uint32_t lengths[3] = {h.length1, h.length2, h.length3};
    // Each part is held to the limit by itself, not the sum; a length equal to the limit passes.
    for (uint32_t n : lengths)
        if (n > d_max_part)
            return fail(Failure::PartTooLarge, NS_CORE::VarArgs::format("part too large (%u > %u)", n, d_max_part));
    if (h.type == HEARTBEAT_TYPE && (h.length1 | h.length2 | h.length3) != 0)
        return fail(Failure::HeartbeatParts, "header validation failed");
    d_payload = Payload();
    d_payload.type = h.type;
    d_payload.length1 = h.length1;
    d_payload.length2 = h.length2;
    d_payload.length3 = h.length3;
    // Lengths 0, 5, 0 go straight to Data2; with all three 0 the message completes here.
    return next(Header);
}

PayloadFramer::Event PayloadFramer::onPart(GConstBuf& block)
{
    const uint32_t part = d_waiting_for;
    GSharedBuf bytes = block.toShared();
    if (part == Data1)
        d_payload.data1 = std::move(bytes);
    else if (part == Data2)
        d_payload.data2 = std::move(bytes);
    else
        d_payload.data3 = std::move(bytes);
    return next(part);
}

// Relies on the numeric order of WaitingFor. Lengths 5, 0, 3 give Data1, then Data3, then the
// final event.
PayloadFramer::Event PayloadFramer::next(uint32_t after)
{
    if (after < Data1 && d_payload.length1 != 0) {
        d_waiting_for = Data1;
        return Event::More;
    }
    if (after < Data2 && d_payload.length2 != 0) {
        d_waiting_for = Data2;
        return Event::More;
    }
    if (after < Data3 && d_payload.length3 != 0) {
        d_waiting_for = Data3;
        return Event::More;
    }
    // d_payload stays filled for the caller until the next header overwrites it.
    d_waiting_for = Header;
    return d_payload.type == HEARTBEAT_TYPE ? Event::Heartbeat : Event::Message;
}

PayloadSender::Result PayloadSender::send(PayloadSink& sink, uint8_t type, GConstBuf& data1, GConstBuf& data2,
                                          GConstBuf& data3)
{
    GConstBuf* parts[3] = {&data1, &data2, &data3};
    uint64_t total = PayloadFramer::HEADER_SIZE;
    for (GConstBuf* p : parts) {
        if (!CHECKF(p->size() <= MAX_PART, "part of %u bytes", static_cast<uint64_t>(p->size())))
            return Result::PartTooLarge;
        total += p->size();
    }
    GConstBuf header(PayloadFramer::encodeHeader(type, static_cast<uint32_t>(data1.size()),
                                                 static_cast<uint32_t>(data2.size()),
                                                 static_cast<uint32_t>(data3.size())));
    const uint64_t queued = sink.queuedBytes();
    if (d_max_queued > 0 && queued + total > static_cast<uint64_t>(d_max_queued)) return Result::Full;
    if (d_max_backlog != 0 && queued + total > d_max_backlog) {
        // The peer does not read what it is sent.
        d_fail_text = NS_CORE::VarArgs::format("send queue too large (%u > %u)", queued + total, d_max_backlog);
        return Result::Backlog;
    }
    if (!sink.send(header)) {
        d_fail_text = "failed sending message header";
        return Result::HeaderRefused;
    }
    static const char* const names[3] = {"data1", "data2", "data3"};
    for (int i = 0; i < 3; ++i) {
        GConstBuf& part = *parts[i];
        if (part.empty()) continue;
        // The sink may take the bytes over.
        const uint64_t size = part.size();
        if (!sink.send(part)) {
            d_fail_text = NS_CORE::VarArgs::format("failed sending %s (%uB)", names[i], size);
            return Result::PartRefused;
        }
    }
    return Result::Sent;
}

HeartbeatCheck::Action HeartbeatCheck::period(uint64_t sent, uint64_t received, bool setUpAndWaiting)
{
    // Bytes of earlier heartbeats that left in this period are not
    // something sent.
    const uint64_t own = std::min(sent, d_heartbeat_bytes);
    sent -= own;
    d_heartbeat_bytes -= own;
    Action a;
    if (received == 0 && setUpAndWaiting) {
        if (++d_missed >= d_max_missed) {
            a.timeout = true;
            return a;
        }
    } else {
        d_missed = 0;
    }
    a.sendHeartbeat = (sent == 0);
    return a;
}

GUniqueBuf HeartbeatCheck::heartbeat()
{
    d_heartbeat_bytes += PayloadFramer::HEADER_SIZE;
    return PayloadFramer::encodeHeader(PayloadFramer::HEARTBEAT_TYPE, 0, 0, 0);
}

void HeartbeatCheck::heartbeatRefused()
{
    d_heartbeat_bytes -= std::min<uint64_t>(d_heartbeat_bytes, PayloadFramer::HEADER_SIZE);
}

} // namespace NS_COM
