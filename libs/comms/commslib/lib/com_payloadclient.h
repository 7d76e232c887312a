#pragma once
// PayloadClient: the connecting side of the link, the counterpart of
// PayloadConnection as the video-management server runs it. It connects to
// the service (or adopts a connected socket), reads the four-byte mode prefix
// and checks it against the mode it expects, in Encrypted mode runs the client
// side of the cipher channel over the crypt stream with its own RSA key,
// exchanges hellos, and then carries messages with the same framing, send
// side and heartbeat rule as the accepting side (PayloadFramer).
//
//   Connect --TCP up--> Prefix --prefix read--> Handshake --hello accepted--> Up
//
// Legacy mode has no prefix: the Prefix stage is passed at once. Every way
// the link can end reaches the owner exactly once through handleLinkDown, with
// the stage it had reached, a status code (900 link down, 901 link timeout,
// 902 corrupt, 400 bad request, 495 certificate error) and a reason text.
// disconnect() ends the link without telling the owner. A client is used for
// one link; the owner discards it afterwards (through deferred deletion when
// inside one of its callbacks).

#include <cstdint>
#include <memory>
#include <string>

#include "com2_streamconnection.h"
#include "com_payloadframer.h"
#include "comif_encryptionpolicy.h"
#include "core_gconstbuf.h"
#include "core_guniquebuf.h"
#include "crypt_fingerprintpolicy.h"
#include "crypt_rsawrapper.h"
#include "kern_deletelater.h"
#include "kern_descriptorinterface.h"
#include "kern_repeattimer.h"
#include "kern_servermanagers.h"
#include "kern_singleshottimer.h"

namespace NS_COM {

class PayloadClient;

class PayloadClientOwner {
public:
    // How far a link got before it ended.
    enum class Stage : uint32_t {
        Connect = 0,   // the TCP connection was never made
        Prefix = 1,    // connected, the mode prefix not yet read
        Handshake = 2, // prefix read; cipher handshake or hello not done
        Up = 3,        // the hellos were exchanged
    };
    static const char* stageName(Stage stage);

    virtual ~PayloadClientOwner() = default;
    // The TCP connection is made (for an adopted socket: it was found usable).
    virtual void handleConnected(PayloadClient* client) { (void)client; }
    // The expected prefix was read (Legacy: right after connecting).
    virtual void handlePrefix(PayloadClient* client, NS_COMIF::EncryptionPolicy::Mode mode)
    {
        (void)client;
        (void)mode;
    }
    // The service's hello was accepted: its version and the address it named.
    virtual void handleLinkUp(PayloadClient* client, uint32_t peerVersion, const std::string& peerAddress) = 0;
    // One message of a type other than 0.
    virtual void handlePayload(PayloadClient* client, const Payload& payload) = 0;
    virtual void handleHeartbeatSent(PayloadClient* client) { (void)client; }
    virtual void handleHeartbeatReceived(PayloadClient* client) { (void)client; }
    // The link ended (once per client).
    virtual void handleLinkDown(PayloadClient* client, Stage stage, uint32_t status, const std::string& reason) = 0;
};

class PayloadClient : private NS_COM2::StreamConnection::Owner, private NS_KERN::DescriptorInterface {
public:
    using Stage = PayloadClientOwner::Stage;
    using Mode = NS_COMIF::EncryptionPolicy::Mode;

    struct Config {
        // The prefix expected from the service.
        Mode mode = Mode::Encrypted;
        // This side's RSA key (Encrypted mode); the handshake is signed with it.
        NS_CRYPT::RSAWrapper key;
        // What this side accepts as the service's key; by default any key.
        NS_CRYPT::FingerprintPolicy peerFingerprint{std::string(), NS_CRYPT::FingerprintPolicy::Ignore};
        // The hello.
        uint32_t magic = 0xBEEFFEED;
        uint32_t version = 1;
        uint32_t minimumVersion = 0;
        // The address this side names in its hello (dotted); "" for the
        // connected socket's local address.
        std::string helloAddress;
        // Heartbeats: one in each period in which nothing else was sent (once
        // the hello went out) unless heartbeats is false; the link ends after
        // maxMissedHeartbeats periods in a row without receiving (0: never).
        bool heartbeats = true;
        uint32_t heartbeatPeriod = HeartbeatCheck::PERIOD_MS;
        uint32_t maxMissedHeartbeats = HeartbeatCheck::MAX_MISSED;
        // The longest part the service may announce.
        uint32_t maxPartSize = PayloadFramer::MAX_PART_SIZE;
        // The TCP connection must be made within this time.
        uint32_t connectTimeout = 10000;

        Config() = default;
        Config(Config&&) = default;
        Config& operator=(Config&&) = default;
    };

    PayloadClient(PayloadClientOwner* owner, Config&& config);
    ~PayloadClient() override;
    PayloadClient(const PayloadClient&) = delete;
    PayloadClient& operator=(const PayloadClient&) = delete;

    // Starts connecting to host (dotted IPv4 or a resolvable name) and port,
    // from the local address source when it is not empty. False (with error()
    // set, the owner not called) when the addresses are unusable or no socket
    // can be made; a connection that fails later ends in handleLinkDown.
    [[nodiscard]] bool connect(const std::string& host, uint16_t port, const std::string& source = std::string());
    // Takes a connected socket instead; false (socket closed) when it cannot
    // be used.
    [[nodiscard]] bool adopt(NS_KERN::SOCKET socket);
    // Takes a transport stream that is already up and has no owner (tests run
    // the link over a fake transport this way); started on the next pass.
    [[nodiscard]] bool adoptStream(std::unique_ptr<NS_COM2::StreamConnection>&& stream);

    // One message; parts without data are not sent. False when the link is
    // not set up, a part is over 4294967295 bytes or the send backlog is full.
    [[nodiscard]] bool sendPayload(uint8_t type, GConstBuf& data1, GConstBuf& data2, GConstBuf& data3);
    [[nodiscard]] bool sendPayload(uint8_t type, GConstBuf&& data1, GConstBuf&& data2 = GConstBuf(),
                                   GConstBuf&& data3 = GConstBuf())
    {
        return sendPayload(type, data1, data2, data3);
    }
    // Ends the link without telling the owner.
    void disconnect();

    Stage stage() const { return d_stage; }
    bool isUp() const { return d_stage == Stage::Up && !d_down; }
    bool isDown() const { return d_down; }
    // "ip:port" of the service.
    const std::string& name() const { return d_name; }
    const std::string& error() const { return d_error; }
    uint32_t peerVersion() const { return d_framer.peerHello().version; }
    // Encrypted mode, once the handshake is done: the service key's
    // fingerprint and the cipher chosen ("" before).
    std::string peerFingerprint() const;
    std::string cipherName() const;
    uint64_t bytesSent() const;
    uint64_t bytesReceived() const;
    uint64_t queuedBytes() const;
    const Config& config() const { return d_config; }

    // A peer that stops reading is dropped once more than this waits to be sent.
    static constexpr uint64_t MAX_SEND_BACKLOG = PayloadSender::MAX_BACKLOG;
    void setMaxSendBacklog(uint64_t bytes) { d_sender.setMaxBacklog(bytes); }

private:
    void handleDescriptor(NS_KERN::SOCKET fd, uint32_t type) override;
    void handleStreamUp(NS_COM2::StreamConnection* stream) override;
    void handleStreamDown(NS_COM2::StreamConnection* stream, uint32_t status, const std::string& reason) override;
    void handleSendLowWater(NS_COM2::StreamConnection* stream) override;
    void handleStreamData(NS_COM2::StreamConnection* stream, GUniqueBuf& data) override;

    NS_COM2::StreamConnection::Owner* streamOwner() { return this; }
    void connected(NS_KERN::SOCKET socket);
    void begin();
    void onPrefix(GUniqueBuf& data);
    void startPayload();
    void onBlock(GUniqueBuf& data);
    void onPeriod();
    void expect(uint32_t count);
    // Ends the link: everything is dropped now, the owner told at once or, when
    // inside a call from the owner, on the next loop pass.
    void fail(uint32_t status, const std::string& reason, bool later = false);
    void dropStream();
    void shutDown();
    void stopTimersAndConnecting();

    PayloadClientOwner* d_owner;
    Config d_config;
    Stage d_stage = Stage::Connect;
    bool d_down = false;
    NS_KERN::SOCKET d_connecting = INVALID_SOCKET;
    sockaddr_in d_peer{};
    std::string d_name;
    std::string d_error;
    std::unique_ptr<NS_COM2::StreamConnection> d_stream;
    NS_KERN::DeleteLater d_delete_later;
    PayloadFramer d_framer;
    PayloadSender d_sender;
    HeartbeatCheck d_heartbeat;
    NS_KERN::RepeatTimer d_heartbeat_timer;
    uint64_t d_sent = 0;
    uint64_t d_received = 0;
    NS_KERN::SingleShotTimer d_connect_timer;
    NS_KERN::SingleShotTimer d_start_timer;
    NS_KERN::SingleShotTimer d_down_timer;
    uint32_t d_down_status = 0;
    std::string d_down_reason;
    uint32_t d_local_address = 0;
    bool d_hello_sent = false;
};

} // namespace NS_COM
