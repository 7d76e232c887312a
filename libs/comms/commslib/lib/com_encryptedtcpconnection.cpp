/*
 * Runs one link over an adopted TCP socket: plain, plain after a prefix, or encrypted after a
 * prefix. A set call builds the stream; sends, expected byte counts and the low-water mark then go
 * to it, and its callbacks become owner notifications. While a stream is still awaited, these
 * requests are stored in members instead. A lost stream, a socket that could not be adopted and a
 * failed wait for the prefix all end in setDown(), which resets the link before it tells the
 * owner.
 */
#include "com_encryptedtcpconnection.h"

#include <stdexcept>
#include <utility>

#include "com2_cryptstreamconnection.h"
#include "com2_tcpstreamconnection.h"
#include "rest_types.h"
#include "core_assert.h"
#include "core_bytecodec.h"
#include "core_smartsocket.h"
#include "core_v2masterlogger.h"
#include "core_varargs.h"

namespace NS_COM {

using NS_COMIF::EncryptionPolicy;
using NS_CORE::NORM;
using NS_CORE::WARN;

namespace {

GConstBuf prefixBytes(uint32_t magic)
{
    uint8_t b[4];
    NS_CORE::putU32(b, magic);
    return GConstBuf(b, sizeof(b));
}

// A count for a 32-bit field; more than it holds reads as full.
uint32_t clampToU32(uint64_t v)
{
    // Limiting avoids wrap-around: 0x100000000 gives 0xFFFFFFFF, where a bare cast would give 0.
    return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

} // namespace

const char* EncryptedTcpConnection::magicResultName(uint32_t result)
{
    switch (result) {
    case Magic: return "Magic";
    case NotMagic: return "NotMagic";
    case LinkDown: return "LinkDown";
    case Timeout: return "Timeout";
    // The parameter is a plain uint32_t, so values outside the enumerators can arrive here.
    default: CHECKF(false); return "?";
    }
}

NS_CRYPT::CipherChannel::Config EncryptedTcpConnection::channelConfig(const NS_CRYPT::RSAWrapper& key,
                                                                      const NS_CRYPT::FingerprintPolicy& peerKeyPolicy)
{
    NS_CRYPT::CipherChannel::Config config(
        NS_CRYPT::CipherChannel::CipherPolicy(std::vector<int>{NS_CRYPT::CipherChannel::gcm128}));
    // key is const here, so the configuration gets a clone and d_key stays usable for a later
    // link. An empty key is replaced by a new empty wrapper and not cloned.
    config.setRSAKey(key.empty() ? NS_CRYPT::RSAWrapper() : key.clone());
    config.setFingerprintPolicy(NS_CRYPT::FingerprintPolicy(peerKeyPolicy));
    return config;
}

EncryptedTcpConnection::EncryptedTcpConnection(Owner* owner)
    : d_owner(owner), d_transfer_timer("EncryptedTcpConnection::d_transfer_timer"),
      d_fail_timer("EncryptedTcpConnection::d_fail_timer")
{
    d_transfer_timer.d_callback = [this] {
        reportTransferCounts();
        return true;
    };
    d_fail_timer.d_callback = [this] {
        std::string reason;
        // The text moves to a local because setDown() passes it on by reference. An owner that
        // adopts a new socket in its callback reaches prepare(), which clears d_fail_reason.
        reason.swap(d_fail_reason);
        setDown(reason);
    };
}

EncryptedTcpConnection::~EncryptedTcpConnection()
{
    // Both callbacks capture this, so the timers must stop before the members go away.
    d_transfer_timer.stop();
    d_fail_timer.stop();
}

template <typename F, typename... A>
void EncryptedTcpConnection::notify(F fn, A&&... args)
{
    // A released owner is simply not told any more.
    if (d_owner.owner()) d_owner.call(fn, this, std::forward<A>(args)...);
}

void EncryptedTcpConnection::releaseOwner()
{
    if (d_owner.owner() && !d_owner.isFinalised()) d_owner.finalise();
}

void EncryptedTcpConnection::setKey(NS_CRYPT::RSAWrapper&& key)
{
    d_key = std::move(key);
    // A key with only its public half is reported and dropped, which leaves d_key empty; an empty
    // key is accepted without a report.
    if (!d_key.empty() && !d_key.hasPrivate()) {
        CHECKF(false);
        d_key.reset();
    }
}

void EncryptedTcpConnection::setFingerprintPolicy(NS_CRYPT::FingerprintPolicy&& policy)
{
    d_fingerprint_policy = std::move(policy);
}

void EncryptedTcpConnection::setPeer(const sockaddr_in* peer)
{
    // A null peer leaves the address all zero, and d_name is then taken from that address.
    sockaddr_in a{};
    if (peer) a = *peer;
    d_peer = NS_CORE::PeerAddress(a);
    d_name = d_peer.ip();
}

void EncryptedTcpConnection::prepare()
{
    // A socket adopted after one that could not carry a stream replaces it:
    // the earlier failure's pending link-down must not end the new link.
    d_fail_timer.stop();
    d_fail_reason.clear();
    // A stream still in place is reported and detached, so the new socket starts from the reset
    // state.
    if (d_connection) {
        CHECKF(false);
        reset();
    }
}

std::unique_ptr<NS_COM2::StreamConnection>
EncryptedTcpConnection::makeTcpStream(NS_KERN::SOCKET socket, const sockaddr_in* peer,
                                      NS_COM2::StreamConnection::Owner* owner)
{
    sockaddr_in a{};
    if (peer) a = *peer;
    NS_CORE::SmartSocket s(socket);
    try {
        auto stream = std::make_unique<NS_COM2::TcpStreamConnection>(owner, std::move(s), a);
        stream->setName(d_stream_name);
        return stream;
    } catch (const std::invalid_argument& e) {
        // The socket cannot carry a stream; it is closed here (s still owns
        // it unless the stream took it) and the owner learns of a lost link.
        s.close();
        // The peer is set before the timer is started, so that the later handleConnectionDown
        // carries its name.
        setPeer(peer);
        LOGF(WARN, "(%s) - %s", d_name, e.what());
        failLater(NS_CORE::VarArgs::format("failed creating stream (%s)", e.what()));
        return nullptr;
    }
}

// Reports the failure from a timer, so the owner hears of it after its set call and not from
// inside it. prepare() cancels a report still pending when another socket is adopted.
void EncryptedTcpConnection::failLater(const std::string& reason)
{
    d_state = State::Down;
    d_fail_reason = reason;
    d_fail_timer.start(0);
}

bool EncryptedTcpConnection::setPlainConnection(NS_KERN::SOCKET socket, const sockaddr_in* peer,
                                                EncryptionPolicy::Mode mode)
{
    prepare();
    auto stream = makeTcpStream(socket, peer, this);
    // Nothing more is needed on failure: makeTcpStream() has already set the state to Down and
    // scheduled the report.
    if (!stream) return false;
    d_connection = std::move(stream);
    d_state = State::Up;
    d_mode = mode;
    setPeer(peer);
    return true;
}

void EncryptedTcpConnection::setLegacyConnection(NS_KERN::SOCKET socket, const sockaddr_in* peer)
{
    LOGF(NORM, "(%p)", static_cast<const void*>(this));
    (void)setPlainConnection(socket, peer, EncryptionPolicy::Mode::Legacy);
}

void EncryptedTcpConnection::setRawConnection(NS_KERN::SOCKET socket, const sockaddr_in* peer)
{
    LOGF(NORM, "(%p)", static_cast<const void*>(this));
    // The prefix may be sent only on success, because after a failure d_connection is null.
    // Sending it here puts it ahead of any data the owner sends.
    if (setPlainConnection(socket, peer, EncryptionPolicy::Mode::Raw)) d_connection->send(prefixBytes(RAW_MAGIC));
}

void EncryptedTcpConnection::setEncryptedConnection(NS_KERN::SOCKET socket, const sockaddr_in* peer)
{
    LOGF(NORM, "(%p)", static_cast<const void*>(this));
    prepare();
    // The TCP stream gets no owner because the cipher stream built below takes it over and is the
    // one that reports to this object.
    auto tcp = makeTcpStream(socket, peer, nullptr);
    if (!tcp) return;
    d_state = State::Up;
    d_mode = EncryptionPolicy::Mode::Encrypted;
    setPeer(peer);
    // The prefix goes out in clear, before anything of the cipher channel.
    tcp->send(prefixBytes(ENCRYPT_MAGIC));
    d_connection = std::make_unique<NS_COM2::CryptStreamConnection>(this, std::move(tcp),
                                                                    channelConfig(d_key, d_fingerprint_policy));
    d_connection->setName(d_stream_name);
}

void EncryptedTcpConnection::setTransferCountsPeriod(uint32_t ms)
{
    if (!CHECKF(d_state != State::Down)) return;
    // A period below 10 ms is reported and replaced by 500 ms.
    if (!CHECKF(ms >= 10)) ms = 500;
    d_transfer_timer.start(ms);
    // The current totals become the baseline, so the first report covers only later traffic: 1000
    // bytes now and 1600 at the first tick give 600.
    d_sent = d_connection ? d_connection->bytesSent() : 0;
    d_received = d_connection ? d_connection->bytesReceived() : 0;
}

void EncryptedTcpConnection::reportTransferCounts()
{
    if (!d_connection) {
        notify(&Owner::handleTransferCounts, 0u, 0u);
        return;
    }
    const uint64_t sentTotal = d_connection->bytesSent();
    const uint64_t receivedTotal = d_connection->bytesReceived();
    uint64_t sent = 0, received = 0;
    // If a total has gone backwards, this direction reports 0 and the lower total becomes the next
    // baseline.
    if (CHECKF(sentTotal >= d_sent, "%d < %d", sentTotal, d_sent)) sent = sentTotal - d_sent;
    d_sent = sentTotal;
    if (CHECKF(receivedTotal >= d_received, "%d < %d", receivedTotal, d_received))
        received = receivedTotal - d_received;
    d_received = receivedTotal;
    // Counts of one period; a period moving more than 4 GiB reads as full.
    notify(&Owner::handleTransferCounts, clampToU32(sent), clampToU32(received));
}

void EncryptedTcpConnection::setSendLowWater(uint32_t bytes)
{
    // With a stream the mark takes effect at once, and while one is awaited it is only stored. In
    // any other state the call is reported and changes nothing.
    if (d_connection) {
        d_send_low_water = bytes;
        d_connection->setLowWaterMark(bytes);
    } else if (awaitingStream()) {
        d_send_low_water = bytes;
    } else {
        CHECKF(false);
    }
}

bool EncryptedTcpConnection::expect(uint32_t count)
{
    if (!CHECKF(count != 0)) return false;
    // Only one request may be outstanding. d_expected stays set until data arrives or the link is
    // reset, and a second call before that is reported and refused.
    if (!CHECKF(d_expected == 0)) return false;
    if (d_connection) {
        d_expected = count;
        d_connection->waitFor(count, 0);
        return true;
    }
    if (awaitingStream()) {
        d_expected = count;
        return true;
    }
    CHECKF(false);
    return false;
}

// On true the buffer has been handed on. The false paths return before any move, so the caller
// still holds the data.
bool EncryptedTcpConnection::send(GConstBuf& data)
{
    if (d_connection) {
        d_connection->send(std::move(data));
        return true;
    }
    if (awaitingStream()) {
        if (!CHECKF(d_pending.size() <= MAX_PENDING_BUFFERS, "state=%d,q_bytes=%d", static_cast<uint32_t>(d_state),
                    d_pending_bytes))
            return false;
        // The size is added before the move, since data can no longer be relied on for it
        // afterwards.
        d_pending_bytes += data.size();
        d_pending.push_back(std::move(data));
        return true;
    }
    CHECKF(false);
    return false;
}

uint64_t EncryptedTcpConnection::queuedBytes() const
{
    if (d_connection) return static_cast<uint64_t>(d_connection->queuedBytes());
    if (awaitingStream()) return d_pending_bytes;
    CHECKF(false);
    return 0;
}

void EncryptedTcpConnection::reset()
{
    if (d_connection) {
        // The owner is cleared first so that the old stream cannot call back. The stream then goes
        // to d_delete_later and is not destroyed here, because reset() can run inside that
        // stream's own handleStreamDown call.
        d_connection->clearOwner();
        d_delete_later.add(std::move(d_connection));
    }
    // The key, fingerprint policy and stream name are left alone, so the object can adopt another
    // socket with the same settings.
    d_state = State::Down;
    d_legacy_on_not_magic = false;
    d_expected = 0;
    d_pending.clear();
    d_pending_bytes = 0;
    d_send_low_water = 0;
    d_peer = NS_CORE::PeerAddress();
    d_name.clear();
    d_transfer_timer.stop();
    d_sent = d_received = 0;
}

void EncryptedTcpConnection::setDown(const std::string& reason)
{
    // Copied because reset() clears d_name. The owner is told last, so it finds the link fully
    // reset and may start a new one from the callback without having it undone here.
    const std::string name = d_name;
    reset();
    notify(&Owner::handleConnectionDown, name, 0u, reason);
}

void EncryptedTcpConnection::handleStreamUp(NS_COM2::StreamConnection* stream)
{
    (void)stream;
    // Only a link that was waiting for its stream reports up. setEncryptedConnection() has already
    // set Up, so the cipher stream's event causes no notification.
    if (d_state == State::WaitForStreamUp) {
        GASSERT(d_mode == NS_COMIF::EncryptionPolicy::Mode::Legacy ||
                d_mode == NS_COMIF::EncryptionPolicy::Mode::Encrypted);
        d_state = State::Up;
        notify(&Owner::handleConnectionUp);
        return;
    }
    GASSERT(d_state == State::Up && d_mode == NS_COMIF::EncryptionPolicy::Mode::Encrypted);
}

void EncryptedTcpConnection::handleStreamDown(NS_COM2::StreamConnection* stream, uint32_t status,
                                              const std::string& reason)
{
    (void)stream;
    // The code becomes text in front of the reason: status 900 with reason "closed" gives "Link
    // down - closed".
    setDown(NS_CORE::VarArgs::format("%s - %s", NS_COMIF::statusText(static_cast<int>(status)), reason));
}

void EncryptedTcpConnection::handleSendLowWater(NS_COM2::StreamConnection* stream)
{
    (void)stream;
    if (!CHECKF(d_state == State::WaitForStreamUp || d_state == State::Up)) return;
    // A nonzero mark makes the owner receive the number of bytes still queued; with mark 0 it is
    // told only that it can send.
    if (d_send_low_water != 0) {
        const uint64_t q = d_connection ? static_cast<uint64_t>(d_connection->queuedBytes()) : 0;
        notify(&Owner::handleSendQueueLow, clampToU32(q));
    } else {
        notify(&Owner::handleSendReady);
    }
}

void EncryptedTcpConnection::handleStreamData(NS_COM2::StreamConnection* stream, GUniqueBuf& data)
{
    (void)stream;
    if (!CHECKF(d_state == State::Up)) return;
    // Cleared before the notification, so that the owner can call expect() again from inside
    // handleData.
    d_expected = 0;
    GConstBuf buffer(std::move(data));
    notify(&Owner::handleData, buffer);
}

void EncryptedTcpConnection::handleMagic(uint32_t result, uint32_t magic)
{
    LOGINST(NORM, "COM::EncryptedTcpConnection", d_stream_name, "handleMagic",
            NS_CORE::VarArgs::format("status=%s, magic=%x", magicResultName(result), magic));
    // Past this check every path ends in setDown(), and the result and the two legacy flags only
    // choose the reason. Timeout gives "timeout waiting for magic" when d_legacy_on_timeout is
    // false, and otherwise goes on to the last call.
    if (!CHECKF(d_state == State::WaitForMagic)) return;
    switch (result) {
    case LinkDown: setDown("link down waiting for magic"); return;
    case Timeout:
        if (!d_legacy_on_timeout) {
            setDown("timeout waiting for magic");
            return;
        }
        break;
    case NotMagic:
        if (!d_legacy_on_not_magic) {
            setDown("invalid magic");
            return;
        }
        break;
    case Magic: break;
    default: setDown("invalid magic"); return;
    }
    // Only a magic waiter hands over the socket to continue on; this program
    // builds none, so a wait that ends well has nothing to carry the link.
    setDown("no socket after waiting for magic");
}

} // namespace NS_COM
