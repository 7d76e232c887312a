#pragma once
// PayloadConnection: the top layer of the link on the accepting side. It
// adopts an accepted TCP socket, builds an EncryptedTcpConnection over it in
// the mode the encryption policy gives for the secure connection kind,
// exchanges the 24-byte hello, and then carries typed messages of up to three
// parts both ways, sends heartbeats and drops a peer that falls silent. The
// wire format, the receive rules and the send side are PayloadFramer's
// (com_payloadframer.h).
//
// Upwards it reports to one PayloadConnectionOwner: each complete message,
// link up and link down. The owner disposes of a payload connection only
// through deferred deletion, never inside one of its callbacks. disconnect()
// may be called anywhere, also from inside handlePayload.

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "com_encryptedtcpconnection.h"
#include "com_payloadframer.h"
#include "core_gconstbuf.h"
#include "core_peeraddress.h"
#include "core_v2masterlogger.h"
#include "kern_deletelater.h"
#include "kern_servermanagers.h"
#include "kern_singleshottimer.h"

namespace NS_COM {

class PayloadConnection;

class PayloadConnectionOwner {
public:
    virtual ~PayloadConnectionOwner() = default;
    // One complete message of a type other than 0. The payload is the owner's
    // copy: its parts share the received bytes.
    virtual void handlePayload(PayloadConnection* connection, const Payload& payload);
    // Queued reception only: the receive queue has become non-empty.
    virtual void handleMultiBuf(PayloadConnection* connection);
    // The peer's hello was accepted.
    virtual void handleLinkUp(PayloadConnection* connection, uint32_t peerVersion) = 0;
    // The link is lost (the reason is in the log).
    virtual void handleLinkDown(PayloadConnection* connection) = 0;
    virtual void handleSendReady(PayloadConnection* connection) { (void)connection; }
    virtual void handleSendQueueLow(PayloadConnection* connection, uint32_t queuedBytes)
    {
        (void)connection;
        (void)queuedBytes;
    }
};

class PayloadConnection : public EncryptedTcpConnection::Owner {
public:
    using Payload = NS_COM::Payload;

    // The receive states (Hello, Header, Data1 ...), the framer's.
    using WaitingFor = PayloadFramer::WaitingFor;
    using enum PayloadFramer::WaitingFor;

    // A peer that stops reading is dropped once more than this waits to be sent.
    static constexpr uint64_t MAX_SEND_BACKLOG = PayloadSender::MAX_BACKLOG;
    // The largest part sendPayload takes.
    static constexpr uint64_t MAX_SEND_PART = PayloadSender::MAX_PART;

    PayloadConnection(PayloadConnectionOwner* owner, uint32_t magic, uint32_t version, uint32_t minimumVersion);
    ~PayloadConnection() override;
    PayloadConnection(const PayloadConnection&) = delete;
    PayloadConnection& operator=(const PayloadConnection&) = delete;

    // Adopts an accepted socket (its ownership passes down) and starts the
    // link: mode prefix, hello, heartbeat timer.
    void setConnection(NS_KERN::SOCKET socket, const sockaddr_in* peer);
    // One message; true when the header and every part holding data were
    // handed down. Parts without data are not sent.
    [[nodiscard]] bool sendPayload(uint8_t type, GConstBuf& data1, GConstBuf& data2, GConstBuf& data3);
    // Drops the encrypted connection without telling the owner. Safe inside
    // the owner's callbacks: the connection itself is destroyed on the next
    // loop pass.
    void disconnect();

    // The encrypted connection's name (the peer's IPv4 address), "" without one.
    const std::string& name() const;
    // name(), or "hello-address (name)" once the peer's hello named another address.
    std::string logName() const;

    // Towards the encrypted connection.
    void handleConnectionUp(EncryptedTcpConnection* connection) override;
    // Each but handleData first checks that the call comes from its own
    // connection (con).
    void handleConnectionDown(EncryptedTcpConnection* con, const std::string& name, uint32_t status,
                              const std::string& reason) override;
    void handleData(EncryptedTcpConnection* connection, GConstBuf& data) override;
    void handleSendReady(EncryptedTcpConnection* con) override;
    void handleSendQueueLow(EncryptedTcpConnection* con, uint32_t queuedBytes) override;
    void handleTransferCounts(EncryptedTcpConnection* con, uint32_t sent, uint32_t received) override;

    // State, for the owner and tests.
    bool isConnected() const { return d_connection != nullptr; }
    bool isUp() const { return d_connection && d_framer.waitingFor() != Hello; }
    uint32_t waitingFor() const { return d_framer.waitingFor(); }
    uint32_t peerVersion() const { return d_peer_version; }
    const std::string& peerAddress() const { return d_peer_address; }
    uint64_t peerToken() const { return d_peer_token; }
    uint32_t magic() const { return d_framer.magic(); }
    uint32_t version() const { return d_framer.version(); }
    uint32_t minimumVersion() const { return d_framer.minimumVersion(); }
    EncryptedTcpConnection* connection() const { return d_connection.get(); }
    uint32_t missedHeartbeats() const { return d_heartbeat.missed(); }

    // Settings (tests lower them; the service keeps the defaults).
    uint32_t heartbeatPeriod() const { return d_heartbeat_period; }
    void setHeartbeatPeriod(uint32_t ms) { d_heartbeat_period = ms; }
    void setMaxMissedHeartbeats(uint32_t n) { d_heartbeat.setMaxMissed(n); }
    void setMaxPartSize(uint32_t bytes) { d_framer.setMaxPartSize(bytes); }
    void setMaxSendBacklog(uint64_t bytes) { d_sender.setMaxBacklog(bytes); }
    void setSendLowWater(uint32_t bytes) { d_send_low_water = bytes; }
    void setMaxQueued(int32_t bytes) { d_sender.setMaxQueued(bytes); }

protected:
    // This host's IPv4 address as dotted text for the hello ("" when none).
    virtual std::string localIp() const;
    // The encrypted connection of a new link (tests give one over a fake
    // transport).
    virtual std::unique_ptr<EncryptedTcpConnection> makeConnection();

private:
    void sendHello();
    void setDown();
    void deliver();
    // Link down from a place where the owner must not be called at once
    // (inside its own call): the connection is dropped now, the owner told on
    // the next loop pass.
    void setDownLater();
    // Moves the encrypted connection to deferred deletion, its owner cleared,
    // and empties the receive side: back to waiting for the hello, no missed
    // heartbeats, no held-back messages.
    void dropLink();
    template <typename F, typename... A>
    void notify(F fn, A&&... args);

    PayloadConnectionOwner* d_owner;
    bool d_owner_can_be_null = false;
    std::unique_ptr<EncryptedTcpConnection> d_connection;
    NS_KERN::DeleteLater d_delete_later;
    // This side's hello values, the receive state (d_waiting_for) and the
    // message being received.
    PayloadFramer d_framer;
    // The send side: message framing, the send limit (off: -1) and the
    // backlog limit.
    PayloadSender d_sender;
    uint32_t d_peer_version = 0;
    std::string d_peer_address;
    uint64_t d_peer_token = 0;
    uint32_t d_heartbeat_period = HeartbeatCheck::PERIOD_MS;
    HeartbeatCheck d_heartbeat;
    NS_CORE::PeerAddress d_peer;
    std::string d_name;
    uint32_t d_send_low_water = 0;
    int32_t d_receive_queue_limit = 0;
    std::list<Payload> d_receive_queue;
    int32_t d_receive_queue_size = 0;
    NS_CORE::LogType d_log_type = NS_CORE::WARN;
    // Tells the owner of a link-down decided inside one of its calls.
    NS_KERN::SingleShotTimer d_down_timer;
    bool d_down_pending = false;
};

} // namespace NS_COM
