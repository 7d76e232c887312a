#include "com_payloadclient.h"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "com2_cryptstreamconnection.h"
#include "com2_tcpstreamconnection.h"
#include "com_encryptedtcpconnection.h"
#include "core_assert.h"
#include "core_bytecodec.h"
#include "core_smartsocket.h"
#include "core_v2masterlogger.h"
#include "core_varargs.h"
#include "kern_dispatchguard_inline.h"
#include "plat_socket.h"
#include "rest_types.h"

namespace NS_COM {

using NS_COMIF::EncryptionPolicy;
using namespace NS_COMIF::StatusCode;

const char* PayloadClientOwner::stageName(Stage stage)
{
    switch (stage) {
    case Stage::Connect: return "connect";
    case Stage::Prefix: return "prefix";
    case Stage::Handshake: return "handshake";
    case Stage::Up: return "up";
    }
    return "?";
}

namespace {

uint32_t prefixOf(PayloadClient::Mode mode)
{
    // Legacy would also get the Encrypted prefix here, but begin() takes Legacy links straight to
    // the payload, so onPrefix does not ask for it.
    return mode == PayloadClient::Mode::Raw ? EncryptedTcpConnection::RAW_MAGIC : EncryptedTcpConnection::ENCRYPT_MAGIC;
}

std::string ipPort(const sockaddr_in& a)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
    return NS_CORE::VarArgs::format("%s:%u", text, static_cast<uint32_t>(ntohs(a.sin_port)));
}

// The text of a socket error, by default the calling thread's last one.
std::string socketErrorText(int code = NS_PLAT::WSAGetLastError())
{
    return NS_PLAT::socketErrorText(code);
}

bool resolve(const std::string& host, in_addr& out, std::string& error)
{
    // A dotted address is taken as it is. Anything else goes to getaddrinfo, which blocks the
    // calling thread until the lookup ends.
    if (inet_pton(AF_INET, host.c_str(), &out) == 1) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res) {
        error = NS_CORE::VarArgs::format("cannot resolve '%s' (%s)", host, gai_strerror(rc));
        return false;
    }
    // Only the first result is used. The cast holds because the hints ask for AF_INET alone, and
    // the address is copied out before the list is freed.
    out = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr;
    ::freeaddrinfo(res);
    return true;
}

// The stream as the send side's sink; a stream takes every send.
class StreamSink : public PayloadSink {
public:
    explicit StreamSink(NS_COM2::StreamConnection& stream) : d_stream(stream) {}
    uint64_t queuedBytes() const override { return static_cast<uint64_t>(d_stream.queuedBytes()); }
    bool send(GConstBuf& bytes) override
    {
        d_stream.send(std::move(bytes));
        return true;
    }

private:
    NS_COM2::StreamConnection& d_stream;
};

} // namespace

PayloadClient::PayloadClient(PayloadClientOwner* owner, Config&& config)
    : d_owner(owner), d_config(std::move(config)), d_framer(d_config.magic, d_config.version, d_config.minimumVersion),
      d_heartbeat_timer("PayloadClient::d_heartbeat_timer"), d_connect_timer("PayloadClient::d_connect_timer"),
      d_start_timer("PayloadClient::d_start_timer"), d_down_timer("PayloadClient::d_down_timer")
{
    d_framer.setMaxPartSize(d_config.maxPartSize);
    d_heartbeat.setMaxMissed(d_config.maxMissedHeartbeats);
    d_heartbeat_timer.d_callback = [this] {
        onPeriod();
        return true;
    };
    d_connect_timer.d_callback = [this] { fail(LINK_TIMEOUT, "connect timeout"); };
    d_start_timer.d_callback = [this] { begin(); };
    d_down_timer.d_callback = [this] {
        if (d_owner) d_owner->handleLinkDown(this, d_stage, d_down_status, d_down_reason);
    };
}

PayloadClient::~PayloadClient()
{
    stopTimersAndConnecting();
    // The stream must not call back into a client that is being destroyed. The owner is not told
    // of a link ended this way.
    if (d_stream) d_stream->clearOwner();
}

bool PayloadClient::connect(const std::string& host, uint16_t port, const std::string& source)
{
    if (!CHECKF(d_stage == Stage::Connect && !d_down && d_connecting == INVALID_SOCKET)) return false;
    d_error.clear();
    in_addr to{};
    if (!resolve(host, to, d_error)) return false;
    in_addr from{};
    if (!source.empty() && inet_pton(AF_INET, source.c_str(), &from) != 1) {
        d_error = NS_CORE::VarArgs::format("invalid source address '%s'", source);
        return false;
    }
    const NS_KERN::SOCKET fd = NS_PLAT::openSocket(AF_INET, SOCK_STREAM, 0);
    if (fd == INVALID_SOCKET || NS_PLAT::setSocketNonBlocking(fd, true) != 0) {
        d_error = NS_CORE::VarArgs::format("cannot create socket (%s)", socketErrorText());
        if (fd != INVALID_SOCKET) NS_PLAT::closesocket(fd);
        return false;
    }
    if (!source.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr = from;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
            d_error = NS_CORE::VarArgs::format("cannot bind to %s (%s)", source, socketErrorText());
            NS_PLAT::closesocket(fd);
            return false;
        }
    }
    d_peer = sockaddr_in{};
    d_peer.sin_family = AF_INET;
    d_peer.sin_port = htons(port);
    d_peer.sin_addr = to;
    d_name = ipPort(d_peer);
    d_connecting = fd;
    if (NS_PLAT::connectSocket(fd, reinterpret_cast<sockaddr*>(&d_peer), sizeof(d_peer)) != 0) {
        // Refused at once: the owner hears of it on the next pass, as of any
        // connection that fails.
        fail(LINK_DOWN, NS_CORE::VarArgs::format("connect failed (%s)", socketErrorText()), true);
        return true;
    }
    // The outcome shows as writable, or on Windows a refusal as exceptional.
    addWriteDescriptor(fd);
    addExceptionDescriptor(fd);
    if (d_config.connectTimeout != 0) d_connect_timer.start(d_config.connectTimeout);
    return true;
}

bool PayloadClient::adopt(NS_KERN::SOCKET socket)
{
    if (!CHECKF(d_stage == Stage::Connect && !d_down && d_connecting == INVALID_SOCKET)) {
        if (socket != INVALID_SOCKET) NS_PLAT::closesocket(socket);
        return false;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    if (socket == INVALID_SOCKET || ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        peer.sin_family != AF_INET) {
        d_error = "not a connected IPv4 TCP socket";
        if (socket != INVALID_SOCKET) NS_PLAT::closesocket(socket);
        return false;
    }
    d_peer = peer;
    d_name = ipPort(d_peer);
    d_connecting = socket;
    // Taken up on the next pass, so that the owner is never called from
    // inside its own call.
    addWriteDescriptor(socket);
    addExceptionDescriptor(socket);
    return true;
}

void PayloadClient::handleDescriptor(NS_KERN::SOCKET fd, uint32_t type)
{
    if (!CHECKF(fd == d_connecting)) return;
    (void)type;
    removeWriteDescriptor(fd);
    removeExceptionDescriptor(fd);
    d_connect_timer.stop();
    int error = 0;
    if (!NS_PLAT::pendingSocketError(fd, &error)) error = NS_PLAT::WSAGetLastError();
    if (error != 0) {
        fail(LINK_DOWN, NS_CORE::VarArgs::format("connect failed (%s)", socketErrorText(error)));
        return;
    }
    d_connecting = INVALID_SOCKET;
    connected(fd);
}

void PayloadClient::connected(NS_KERN::SOCKET socket)
{
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    // Kept in network byte order for the hello, where startPayload() uses it unless a hello
    // address is configured.
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &len) == 0) d_local_address = local.sin_addr.s_addr;
    try {
        d_stream = std::make_unique<NS_COM2::TcpStreamConnection>(streamOwner(), NS_CORE::SmartSocket(socket), d_peer);
    } catch (const std::invalid_argument& e) {
        fail(LINK_DOWN, e.what());
        return;
    }
    begin();
}

bool PayloadClient::adoptStream(std::unique_ptr<NS_COM2::StreamConnection>&& stream)
{
    if (!CHECKF(d_stage == Stage::Connect && !d_down && !d_stream && d_connecting == INVALID_SOCKET)) return false;
    if (!stream || !stream->isUp() || stream->hasOwner()) {
        d_error = "stream not usable";
        return false;
    }
    d_stream = std::move(stream);
    d_stream->setOwner(streamOwner());
    d_name = d_stream->name();
    d_start_timer.start(0);
    return true;
}

void PayloadClient::begin()
{
    d_stage = Stage::Prefix;
    // The ticks serve both sending heartbeats and noticing missed ones, so either setting starts
    // the timer. It runs before the prefix is in, so onPeriod covers the prefix and hello stages
    // as well.
    if (d_config.heartbeats || d_config.maxMissedHeartbeats != 0) {
        d_sent = d_received = 0;
        d_heartbeat_timer.start(d_config.heartbeatPeriod);
    }
    if (d_owner) d_owner->handleConnected(this);
    // After a disconnect() in handleConnected the stream is gone, and waitFor below would use a
    // null pointer.
    if (d_down) return;
    // Legacy has no prefix to wait for, but the owner still gets handlePrefix, so it sees the same
    // sequence of calls in each mode.
    if (d_config.mode == Mode::Legacy) {
        d_stage = Stage::Handshake;
        if (d_owner) d_owner->handlePrefix(this, Mode::Legacy);
        if (d_down) return;
        startPayload();
        return;
    }
    d_stream->waitFor(4, 0);
}

void PayloadClient::onPrefix(GUniqueBuf& data)
{
    // A block of any other size reads as 0, which matches neither prefix and so fails below. The
    // bytes 80 60 40 20 read as 0x20406080.
    const uint32_t got = data.size() == 4 ? NS_CORE::getU32(data.data()) : 0;
    const uint32_t want = prefixOf(d_config.mode);
    if (got != want) {
        // Names the peer's mode when its prefix is a known one, so that a mode mismatch can be
        // told from a foreign protocol.
        const char* known = got == EncryptedTcpConnection::ENCRYPT_MAGIC ? "Encrypted, "
                            : got == EncryptedTcpConnection::RAW_MAGIC   ? "Raw, "
                                                                         : "";
        fail(CORRUPT, NS_CORE::VarArgs::format("unexpected prefix 0x%08x (%sexpected %s)", got, known,
                                               EncryptionPolicy::modeName(d_config.mode)));
        return;
    }
    d_stage = Stage::Handshake;
    if (d_owner) d_owner->handlePrefix(this, d_config.mode);
    if (d_down) return;
    if (d_config.mode == Mode::Encrypted) {
        // What follows the four prefix bytes belongs to the cipher channel, so the TCP stream is
        // wrapped before anything more is asked of it.
        std::unique_ptr<NS_COM2::StreamConnection> tcp = std::move(d_stream);
        d_stream = std::make_unique<NS_COM2::CryptStreamConnection>(
            streamOwner(), std::move(tcp),
            EncryptedTcpConnection::channelConfig(d_config.key, d_config.peerFingerprint));
        // Counted from here on: plaintext only.
        d_sent = d_received = 0;
    }
    startPayload();
}

void PayloadClient::startPayload()
{
    uint32_t address = d_local_address;
    if (!d_config.helloAddress.empty()) {
        in_addr a{};
        // A configured address that does not parse is sent as 0 and does not fall back to the
        // local one.
        address = inet_pton(AF_INET, d_config.helloAddress.c_str(), &a) == 1 ? a.s_addr : 0;
    }
    d_stream->send(GConstBuf(PayloadFramer::encodeHello(d_framer.ownHello(address))));
    // Opens sendPayload and the heartbeats. Both stay shut until now, so that the hello is the
    // first thing this end sends.
    d_hello_sent = true;
    expect(PayloadFramer::HELLO_SIZE);
}

void PayloadClient::expect(uint32_t count)
{
    // Does nothing once the stream has been dropped.
    if (d_stream) d_stream->waitFor(count, 0);
}

void PayloadClient::handleStreamUp(NS_COM2::StreamConnection* stream)
{
    (void)stream;
}

void PayloadClient::handleStreamDown(NS_COM2::StreamConnection* stream, uint32_t status, const std::string& reason)
{
    (void)stream;
    fail(status, reason);
}

void PayloadClient::handleSendLowWater(NS_COM2::StreamConnection* stream)
{
    (void)stream;
}

void PayloadClient::handleStreamData(NS_COM2::StreamConnection* stream, GUniqueBuf& data)
{
    (void)stream;
    if (d_down) return;
    // What goes wrong while the link's data is handled ends the link only; the
    // owner hears of it as the link-down reason.
    const auto reasonOf = [](const char* what) {
        return what ? NS_CORE::VarArgs::format("exception handling data (%s)", what)
                    : std::string("exception handling data");
    };
    std::string reason;
    PW_LOG_FN_CACHED(pw_fn_);
    const bool handled = NS_KERN::dispatchGuarded(
        NS_KERN::CaughtException::WARN_AND_END, pw_fn_,
        [&] {
            if (d_stage == Stage::Prefix)
                onPrefix(data);
            else
                onBlock(data);
        },
        [&](const char* what) { return NS_CORE::VarArgs::format("(%s) - %s", d_name, reasonOf(what)); },
        [&](const char* what) { reason = reasonOf(what); });
    if (!handled) fail(BAD_REQUEST, reason);
}

void PayloadClient::onBlock(GUniqueBuf& data)
{
    GConstBuf block(std::move(data));
    switch (d_framer.push(block)) {
    // The framer needs another block to complete the current unit and says how long it is.
    case PayloadFramer::Event::More: expect(d_framer.expected()); return;
    case PayloadFramer::Event::LinkUp: {
        d_stage = Stage::Up;
        // As in the cases below, the next header is requested before the owner is called. The
        // owner may disconnect in its callback, so nothing here touches the stream after it.
        expect(PayloadFramer::HEADER_SIZE);
        in_addr a{};
        a.s_addr = d_framer.peerHello().address;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &a, text, sizeof(text));
        if (d_owner) d_owner->handleLinkUp(this, d_framer.peerHello().version, text);
        return;
    }
    case PayloadFramer::Event::Heartbeat:
        d_framer.clearPayload();
        expect(PayloadFramer::HEADER_SIZE);
        if (d_owner) d_owner->handleHeartbeatReceived(this);
        return;
    case PayloadFramer::Event::Message: {
        // The payload is taken out before clearPayload() readies the framer for the next message.
        Payload payload = d_framer.payload();
        d_framer.clearPayload();
        expect(PayloadFramer::HEADER_SIZE);
        if (d_owner) d_owner->handlePayload(this, payload);
        return;
    }
    case PayloadFramer::Event::Failed: break;
    }
    // A bad hello is reported as a bad request, while broken framing after it counts as
    // corruption.
    switch (d_framer.failure()) {
    case PayloadFramer::Failure::HelloMagic:
    case PayloadFramer::Failure::Version: fail(BAD_REQUEST, d_framer.failText()); return;
    case PayloadFramer::Failure::HeaderMagic:
    case PayloadFramer::Failure::HeartbeatParts:
    case PayloadFramer::Failure::PartTooLarge: fail(CORRUPT, d_framer.failText()); return;
    default:
        CHECKF(false);
        fail(BAD_REQUEST, "receive state lost");
        return;
    }
}

void PayloadClient::onPeriod()
{
    if (!d_stream || d_down) return;
    const uint64_t sentTotal = d_stream->bytesSent();
    const uint64_t receivedTotal = d_stream->bytesReceived();
    const uint64_t sent = sentTotal >= d_sent ? sentTotal - d_sent : 0;
    const uint64_t received = receivedTotal >= d_received ? receivedTotal - d_received : 0;
    d_sent = sentTotal;
    d_received = receivedTotal;
    const bool waiting = d_config.maxMissedHeartbeats != 0 && d_stream->isReceivePending();
    const HeartbeatCheck::Action action = d_heartbeat.period(sent, received, waiting);
    if (action.timeout) {
        fail(LINK_TIMEOUT, "heartbeat timeout");
        return;
    }
    if (action.sendHeartbeat && d_config.heartbeats && d_hello_sent) {
        d_stream->send(GConstBuf(d_heartbeat.heartbeat()));
        if (d_owner) d_owner->handleHeartbeatSent(this);
    }
}

bool PayloadClient::sendPayload(uint8_t type, GConstBuf& data1, GConstBuf& data2, GConstBuf& data3)
{
    if (d_down || !d_stream || !d_hello_sent) return false;
    StreamSink sink(*d_stream);
    switch (d_sender.send(sink, type, data1, data2, data3)) {
    case PayloadSender::Result::Sent: return true;
    case PayloadSender::Result::Backlog: fail(LINK_DOWN, d_sender.failText(), true); return false;
    case PayloadSender::Result::PartTooLarge:
    case PayloadSender::Result::Full:
    case PayloadSender::Result::HeaderRefused:
    case PayloadSender::Result::PartRefused: return false;
    }
    return false;
}

void PayloadClient::dropStream()
{
    if (!d_stream) return;
    d_stream->clearOwner();
    // fail() is often reached from a callback of this very stream, so it is destroyed later and
    // not under its own feet.
    d_delete_later.add(std::move(d_stream));
}

void PayloadClient::fail(uint32_t status, const std::string& reason, bool later)
{
    // The first failure wins; later ones are not reported.
    if (d_down) return;
    shutDown();
    if (later) {
        d_down_status = status;
        d_down_reason = reason;
        // Started only after shutDown(), which stops this timer along with the others.
        d_down_timer.start(0);
        return;
    }
    if (d_owner) d_owner->handleLinkDown(this, d_stage, status, reason);
}

// Ends the link without telling the owner, who asked for it.
void PayloadClient::disconnect()
{
    if (d_down) return;
    shutDown();
}

// Marks the client down and releases what it holds: its timers, a socket
// still connecting, the stream.
void PayloadClient::shutDown()
{
    // Set before anything is released, so that a nested fail() or disconnect() returns at once.
    d_down = true;
    stopTimersAndConnecting();
    dropStream();
}

void PayloadClient::stopTimersAndConnecting()
{
    d_heartbeat_timer.stop();
    d_connect_timer.stop();
    d_start_timer.stop();
    d_down_timer.stop();
    if (d_connecting != INVALID_SOCKET) {
        removeWriteDescriptor(d_connecting);
        removeExceptionDescriptor(d_connecting);
        NS_PLAT::closesocket(d_connecting);
        d_connecting = INVALID_SOCKET;
    }
}

std::string PayloadClient::peerFingerprint() const
{
    return d_stream && std::string(d_stream->typeName()) == "crypt" ? d_stream->property("crypt/fingerprint")
                                                                    : std::string();
}

std::string PayloadClient::cipherName() const
{
    return d_stream && std::string(d_stream->typeName()) == "crypt" ? d_stream->property("crypt/type") : std::string();
}

uint64_t PayloadClient::bytesSent() const
{
    return d_stream ? d_stream->bytesSent() : 0;
}
uint64_t PayloadClient::bytesReceived() const
{
    return d_stream ? d_stream->bytesReceived() : 0;
}
uint64_t PayloadClient::queuedBytes() const
{
    return d_stream ? static_cast<uint64_t>(d_stream->queuedBytes()) : 0;
}

} // namespace NS_COM
