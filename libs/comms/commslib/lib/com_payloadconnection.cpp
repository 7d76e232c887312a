#include "com_payloadconnection.h"

#include <utility>

#include "core_assert.h"
#include "core_v2masterlogger.h"
#include "core_varargs.h"
#include "core_wrapper.h"
#include "kern_dispatchguard_inline.h"
#include "plat_socket.h"
#include "utl_inetinterfaces.h"

namespace NS_COM {

using NS_COMIF::EncryptionPolicy;
using NS_CORE::LibraryLogTypes;

namespace {

// The encrypted connection as the send side's sink.
class ConnectionSink : public PayloadSink {
public:
    explicit ConnectionSink(EncryptedTcpConnection& connection) : d_connection(connection) {}
    uint64_t queuedBytes() const override { return d_connection.queuedBytes(); }
    bool send(GConstBuf& bytes) override { return d_connection.send(bytes); }

private:
    EncryptedTcpConnection& d_connection;
};

} // namespace

void PayloadConnectionOwner::handlePayload(PayloadConnection* connection, const Payload& payload)
{
    (void)connection;
    (void)payload;
    // Direct reception ends here, so an owner that receives messages has to override this.
    CHECKF(false);
}

// deliver() calls this only when d_receive_queue_limit is above 0; with direct reception an owner
// needs no override.
void PayloadConnectionOwner::handleMultiBuf(PayloadConnection* connection)
{
    (void)connection;
    CHECKF(false);
}

PayloadConnection::PayloadConnection(PayloadConnectionOwner* owner, uint32_t magic, uint32_t version,
                                     uint32_t minimumVersion)
    : d_owner(owner), d_framer(magic, version, minimumVersion), d_down_timer("PayloadConnection::d_down_timer")
{
    d_down_timer.d_callback = [this] {
        d_down_pending = false;
        notify(&PayloadConnectionOwner::handleLinkDown, this);
    };
}

PayloadConnection::~PayloadConnection()
{
    // The timer's callback captures this, so it must not fire any more.
    d_down_timer.stop();
    d_receive_queue.clear();
    // Cuts the way back first, so the connection cannot call into a half-destroyed object while it
    // goes away.
    if (d_connection) d_connection->releaseOwner();
}

// The owner may call disconnect() inside the call, so d_connection can be gone on return. Callers
// therefore make this the last step of their path.
template <typename F, typename... A>
void PayloadConnection::notify(F fn, A&&... args)
{
    if (!d_owner) {
        GASSERT(d_owner_can_be_null);
        return;
    }
    (d_owner->*fn)(std::forward<A>(args)...);
}

std::string PayloadConnection::localIp() const
{
    return NS_UTL::InetInterfaces::getLocalIp();
}

std::unique_ptr<EncryptedTcpConnection> PayloadConnection::makeConnection()
{
    return std::make_unique<EncryptedTcpConnection>(this);
}

void PayloadConnection::setConnection(NS_KERN::SOCKET socket, const sockaddr_in* peer)
{
    const EncryptionPolicy::Mode mode = EncryptionPolicy::mode(EncryptionPolicy::SECURE_KIND);
    if (NS_CORE::MasterLogger::isEnabled(LibraryLogTypes::COM_PLOAD)) {
        const std::string ip = peer ? NS_CORE::VarArgs::format("%s", inet_ntoa(peer->sin_addr)) : std::string();
        LOGF(LibraryLogTypes::COM_PLOAD, "(%u,%s,%s:%s)", static_cast<uint32_t>(socket), ip,
             EncryptionPolicy::kindName(EncryptionPolicy::SECURE_KIND), EncryptionPolicy::modeName(mode));
    }
    if (d_connection) {
        CHECKF(false);
        disconnect();
    }
    d_down_timer.stop();
    d_down_pending = false;
    d_peer = NS_CORE::PeerAddress();
    d_name.clear();
    d_framer.reset();
    d_heartbeat.reset();
    d_connection = makeConnection();

    switch (mode) {
    case EncryptionPolicy::Mode::Legacy: d_connection->setLegacyConnection(socket, peer); break;
    case EncryptionPolicy::Mode::Raw: d_connection->setRawConnection(socket, peer); break;
    case EncryptionPolicy::Mode::Encrypted:
        d_connection->setKey(EncryptionPolicy::rsaKey());
        d_connection->setFingerprintPolicy(EncryptionPolicy::peerFingerprintPolicy());
        d_connection->setEncryptedConnection(socket, peer);
        break;
    default:
        // Nothing can carry this link: close the socket and report it lost.
        LOGF(d_log_type, "(%u) - unknown encryption mode %u", static_cast<uint32_t>(socket),
             static_cast<uint32_t>(mode));
        if (socket != INVALID_SOCKET) NS_PLAT::closesocket(socket);
        setDownLater();
        return;
    }
    // A socket the stream could not take: the encrypted connection has closed
    // it and reports the link down on the next pass.
    if (d_connection->state() == EncryptedTcpConnection::State::Down) return;
    d_connection->setTransferCountsPeriod(d_heartbeat_period);
    if (d_send_low_water != 0) d_connection->setSendLowWater(d_send_low_water);
    sendHello();
}

void PayloadConnection::sendHello()
{
    if (!CHECKF(d_connection != nullptr)) return;
    const std::string ip = localIp();
    uint32_t address = inet_addr(ip.c_str());
    // inet_addr() answers INADDR_NONE for text it cannot parse, which is also the value of the
    // broadcast address. Only the text tells them apart; unparsable text is sent as address 0.
    if (address == INADDR_NONE && ip != "255.255.255.255") address = 0;
    // The hello goes out without waiting for the peer's, so neither side has to speak first.
    GConstBuf hello(PayloadFramer::encodeHello(d_framer.ownHello(address)));
    (void)d_connection->send(hello);
    (void)d_connection->expect(PayloadFramer::HELLO_SIZE);
}

// The reference may point into the current connection, which dropLink() hands over for deletion.
// Copy the text if it must outlive the link.
const std::string& PayloadConnection::name() const
{
    if (d_peer.ip()[0] != 0) return d_name;
    if (d_connection) return d_connection->name();
    return NS_CORE::Wrapper::emptyString();
}

std::string PayloadConnection::logName() const
{
    const std::string& n = name();
    if (!d_peer_address.empty() && d_peer_address != n) return NS_CORE::VarArgs::format("%s (%s)", d_peer_address, n);
    return n;
}

bool PayloadConnection::sendPayload(uint8_t type, GConstBuf& data1, GConstBuf& data2, GConstBuf& data3)
{
    if (!d_connection) {
        // A link already reported lost (or about to be) refuses quietly.
        if (!d_down_pending) CHECKF(false);
        return false;
    }
    ConnectionSink sink(*d_connection);
    switch (d_sender.send(sink, type, data1, data2, data3)) {
    case PayloadSender::Result::Sent: return true;
    case PayloadSender::Result::PartTooLarge:
    case PayloadSender::Result::Full: return false;
    case PayloadSender::Result::Backlog:
        LOGF(d_log_type, "(%s) - %s", name(), d_sender.failText());
        setDownLater();
        return false;
    case PayloadSender::Result::HeaderRefused:
    case PayloadSender::Result::PartRefused:
        LOGF(d_log_type, "(%s) - %s", name(), d_sender.failText());
        disconnect();
        return false;
    }
    return false;
}

void PayloadConnection::dropLink()
{
    if (d_connection) {
        // The owner is released first so that no callback arrives between now and the deletion.
        // Deletion is deferred because this often runs inside a callback of that same connection.
        d_connection->releaseOwner();
        d_delete_later.add(std::move(d_connection));
    }
    d_framer.reset();
    d_heartbeat.reset();
    d_receive_queue.clear();
    d_receive_queue_size = 0;
}

void PayloadConnection::disconnect()
{
    dropLink();
    // Also cancels a report that setDownLater() has scheduled, so the owner hears nothing more of
    // this link.
    d_down_timer.stop();
    d_down_pending = false;
    d_peer_address.clear();
    d_peer_token = 0;
}

void PayloadConnection::setDown()
{
    if (!CHECKF(d_connection != nullptr)) return;
    // Dropped before the owner is told, so that it can call setConnection() from inside
    // handleLinkDown. Peer address and token are still readable there; only disconnect() clears
    // them.
    dropLink();
    notify(&PayloadConnectionOwner::handleLinkDown, this);
}

void PayloadConnection::setDownLater()
{
    dropLink();
    // Several failures before the next pass give one report. Meanwhile the flag lets sendPayload()
    // refuse without raising a check.
    if (d_down_pending) return;
    d_down_pending = true;
    d_down_timer.start(0);
}

void PayloadConnection::handleConnectionUp(EncryptedTcpConnection* connection)
{
    (void)connection;
}

void PayloadConnection::handleConnectionDown(EncryptedTcpConnection* con, const std::string& name, uint32_t status,
                                             const std::string& reason)
{
    GASSERT(con == d_connection.get());
    LOGINST(LibraryLogTypes::COM_PLOAD, "COM::PayloadConnection", name, "handleConnectionDown",
            NS_CORE::VarArgs::format("(%u,%s)", status, reason));
    if (con != d_connection.get()) return;
    setDown();
}

void PayloadConnection::handleData(EncryptedTcpConnection* connection, GConstBuf& data)
{
    (void)connection;
    // The receive step; its lines carry this function's name.
    const auto receive = [&]() {
        if (!d_connection) return;
        switch (d_framer.push(data)) {
        case PayloadFramer::Event::More: (void)d_connection->expect(d_framer.expected()); return;
        case PayloadFramer::Event::LinkUp: {
            const HelloRecord& h = d_framer.peerHello();
            d_peer_version = h.version;
            in_addr a{};
            a.s_addr = h.address;
            d_peer_address = inet_ntoa(a);
            d_peer_token = h.token;
            (void)d_connection->expect(PayloadFramer::HEADER_SIZE);
            notify(&PayloadConnectionOwner::handleLinkUp, this, d_peer_version);
            return;
        }
        case PayloadFramer::Event::Heartbeat:
            d_framer.clearPayload();
            (void)d_connection->expect(PayloadFramer::HEADER_SIZE);
            return;
        case PayloadFramer::Event::Message: deliver(); return;
        case PayloadFramer::Event::Failed: break;
        }
        switch (d_framer.failure()) {
        case PayloadFramer::Failure::BlockSize:
        case PayloadFramer::Failure::State:
        case PayloadFramer::Failure::None: CHECKF(false); break;
        default: LOGF(d_log_type, "(%s) - %s", name(), d_framer.failText()); break;
        }
        setDown();
    };
    // What goes wrong while one link's data is handled ends that link only.
    PW_LOG_FN_CACHED(pw_fn_);
    const bool handled =
        NS_KERN::dispatchGuarded(NS_KERN::CaughtException::WARN_AND_END, pw_fn_, receive, [&](const char* what) {
            return what ? NS_CORE::VarArgs::format("(%s) - exception handling data (%s)", name(), what)
                        : NS_CORE::VarArgs::format("(%s) - exception handling data", name());
        });
    if (!handled && d_connection) setDown();
}

void PayloadConnection::deliver()
{
    // The owner's copy shares the parts, so nothing done to this connection
    // inside the call takes the bytes away from under it.
    Payload payload = d_framer.payload();
    d_framer.clearPayload();
    // Without a queue limit each message goes straight to the owner.
    if (d_receive_queue_limit <= 0) {
        GASSERT(d_receive_queue.empty());
        (void)d_connection->expect(PayloadFramer::HEADER_SIZE);
        // Comes after expect() because d_connection may be gone once the owner returns.
        notify(&PayloadConnectionOwner::handlePayload, this, static_cast<const Payload&>(payload));
        return;
    }
    const bool wasEmpty = d_receive_queue_size == 0;
    d_receive_queue_size += static_cast<int32_t>(payload.data1.size() + payload.data2.size() + payload.data3.size());
    d_receive_queue.push_back(std::move(payload));
    // At the limit no further header is requested, which holds the peer back. With a limit of 1000
    // and 900 bytes held, a 200-byte message is still queued, but the total of 1100 stops reading.
    if (d_receive_queue_size < d_receive_queue_limit) (void)d_connection->expect(PayloadFramer::HEADER_SIZE);
    // Told only if no bytes were held before this message, not once per message.
    if (wasEmpty && d_owner) d_owner->handleMultiBuf(this);
}

void PayloadConnection::handleSendReady(EncryptedTcpConnection* con)
{
    GASSERT(con == d_connection.get());
    notify(&PayloadConnectionOwner::handleSendReady, this);
}

void PayloadConnection::handleSendQueueLow(EncryptedTcpConnection* con, uint32_t queuedBytes)
{
    GASSERT(con == d_connection.get());
    notify(&PayloadConnectionOwner::handleSendQueueLow, this, queuedBytes);
}

void PayloadConnection::handleTransferCounts(EncryptedTcpConnection* con, uint32_t sent, uint32_t received)
{
    GASSERT(con == d_connection.get());
    if (!d_connection || con != d_connection.get()) return;
    const bool waiting =
        d_connection->state() != EncryptedTcpConnection::State::Down && d_connection->isWaitingForData();
    const HeartbeatCheck::Action action = d_heartbeat.period(sent, received, waiting);
    if (action.timeout) {
        LOGF(d_log_type, "(%s) - heartbeat timeout", logName());
        setDown();
        return;
    }
    if (action.sendHeartbeat) {
        GConstBuf beat(d_heartbeat.heartbeat());
        if (!d_connection->send(beat)) {
            d_heartbeat.heartbeatRefused();
            LOGF(d_log_type, "(%s) - failed sending heartbeat", logName());
        }
    }
}

} // namespace NS_COM
