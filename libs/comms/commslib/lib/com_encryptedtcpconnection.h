#pragma once
// EncryptedTcpConnection: the middle layer of the link. Given an accepted TCP
// socket and a mode, it writes the mode prefix, builds the byte stream over
// the socket (a TCP stream, and in Encrypted mode a crypt stream on top of
// it), reads exactly as many bytes as its owner asks for, passes sends on,
// reports the stream's end with a status text and reason, and every
// transfer-count period tells the owner how many bytes moved each way.
//
// Mode prefix, written once right after the socket is adopted (u32 LE):
//   | mode      | prefix     | bytes       | then                              |
//   | Encrypted | 0x20406080 | 80 60 40 20 | cipher handshake and blocks       |
//   | Raw       | 0x20406081 | 81 60 40 20 | plain bytes                       |
//   | Legacy    | none       |             | plain bytes                       |
//
// Every upward call goes through the owner guard. A set...Connection that
// cannot build its stream closes the socket and reports the link down to the
// owner on the next loop pass.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "com2_streamconnection.h"
#include "comif_encryptionpolicy.h"
#include "core_gconstbuf.h"
#include "core_guniquebuf.h"
#include "core_owner_inline.h"
#include "core_peeraddress.h"
#include "crypt_cipherchannel.h"
#include "crypt_fingerprintpolicy.h"
#include "crypt_rsawrapper.h"
#include "kern_deletelater.h"
#include "kern_repeattimer.h"
#include "kern_servermanagers.h"
#include "kern_singleshottimer.h"

namespace NS_COM {

class EncryptedTcpConnection : public NS_COM2::StreamConnection::Owner {
public:
    static constexpr uint32_t ENCRYPT_MAGIC = 0x20406080;
    static constexpr uint32_t RAW_MAGIC = 0x20406081;
    // Sends accepted before a stream exists (magic-waiting path only).
    static constexpr size_t MAX_PENDING_BUFFERS = 100;

    enum class State : uint32_t { Down = 0, WaitForMagic = 1, WaitForStreamUp = 2, Reserved = 3, Up = 4 };

    // Results of waiting for the peer's magic.
    enum MagicResult : uint32_t { Magic = 0, NotMagic = 1, LinkDown = 2, Timeout = 3 };
    static const char* magicResultName(uint32_t result);

    // The cipher channel of an Encrypted link, the same on both ends: gcm128
    // only, a copy of the local key (none when empty) and of the check of the
    // peer's key.
    static NS_CRYPT::CipherChannel::Config channelConfig(const NS_CRYPT::RSAWrapper& key,
                                                         const NS_CRYPT::FingerprintPolicy& peerKeyPolicy);

    class Owner {
    public:
        virtual ~Owner() = default;
        virtual void handleConnectionUp(EncryptedTcpConnection* connection) = 0;
        virtual void handleConnectionDown(EncryptedTcpConnection* connection, const std::string& name, uint32_t status,
                                          const std::string& reason) = 0;
        virtual void handleData(EncryptedTcpConnection* connection, GConstBuf& data) = 0;
        virtual void handleSendReady(EncryptedTcpConnection* connection) = 0;
        virtual void handleSendQueueLow(EncryptedTcpConnection* connection, uint32_t queuedBytes) = 0;
        virtual void handleTransferCounts(EncryptedTcpConnection* connection, uint32_t sent, uint32_t received) = 0;
    };

    explicit EncryptedTcpConnection(Owner* owner);
    ~EncryptedTcpConnection() override;
    EncryptedTcpConnection(const EncryptedTcpConnection&) = delete;
    EncryptedTcpConnection& operator=(const EncryptedTcpConnection&) = delete;

    // The local RSA key for Encrypted mode; a key without its private part is
    // reported and leaves the connection without a key.
    void setKey(NS_CRYPT::RSAWrapper&& key);
    void setFingerprintPolicy(NS_CRYPT::FingerprintPolicy&& policy);

    // Adopt a connected socket in that mode (the socket's ownership passes here).
    void setLegacyConnection(NS_KERN::SOCKET socket, const sockaddr_in* peer);
    void setRawConnection(NS_KERN::SOCKET socket, const sockaddr_in* peer);
    void setEncryptedConnection(NS_KERN::SOCKET socket, const sockaddr_in* peer);

    // Starts the transfer-count reports every ms (below 10: reported, 500).
    void setTransferCountsPeriod(uint32_t ms);
    void setSendLowWater(uint32_t bytes);
    // Asks for exactly count bytes; handleData follows once they are there.
    [[nodiscard]] bool expect(uint32_t count);
    // Hands bytes to the stream.
    [[nodiscard]] bool send(GConstBuf& data);
    [[nodiscard]] bool send(GConstBuf&& data) { return send(data); }
    // Bytes accepted and not yet written.
    uint64_t queuedBytes() const;
    const std::string& name() const { return d_name; }

    // Drops the stream (destroyed on the next loop pass) and returns to Down.
    void reset();
    // reset, then tells the owner handleConnectionDown (status 0, reason).
    void setDown(const std::string& reason);
    // The owner will not be called again.
    void releaseOwner();

    // The reaction to the result of waiting for the peer's magic.
    void handleMagic(uint32_t result, uint32_t magic);

    // True when set up and an expect is outstanding.
    bool isWaitingForData() const { return d_state != State::Down && d_expected != 0; }

    State state() const { return d_state; }
    NS_COMIF::EncryptionPolicy::Mode mode() const { return d_mode; }
    const NS_CORE::PeerAddress& peer() const { return d_peer; }
    uint64_t expected() const { return d_expected; }
    NS_COM2::StreamConnection* stream() const { return d_connection.get(); }
    const NS_CRYPT::RSAWrapper& key() const { return d_key; }
    const NS_CRYPT::FingerprintPolicy& fingerprintPolicy() const { return d_fingerprint_policy; }
    void setStreamName(const std::string& name) { d_stream_name = name; }

    // Towards the stream.
    void handleStreamUp(NS_COM2::StreamConnection* stream) override;
    void handleStreamDown(NS_COM2::StreamConnection* stream, uint32_t status, const std::string& reason) override;
    void handleSendLowWater(NS_COM2::StreamConnection* stream) override;
    void handleStreamData(NS_COM2::StreamConnection* stream, GUniqueBuf& data) override;

protected:
    // Builds the transport stream on the socket for owner (null: the crypt
    // stream adopts it); null (socket closed, line logged, link-down
    // scheduled) when the stream refuses the socket. Tests put a fake
    // transport in its place.
    virtual std::unique_ptr<NS_COM2::StreamConnection> makeTcpStream(NS_KERN::SOCKET socket, const sockaddr_in* peer,
                                                                     NS_COM2::StreamConnection::Owner* owner);

private:
    // The common start of the set...Connection operations, after each has
    // logged its own line.
    void prepare();
    // Legacy and Raw: a TCP stream owned by this connection; false when the
    // socket could not carry one.
    bool setPlainConnection(NS_KERN::SOCKET socket, const sockaddr_in* peer, NS_COMIF::EncryptionPolicy::Mode mode);
    void setPeer(const sockaddr_in* peer);
    // Set up without a stream yet (the magic-waiting path; the reserved state
    // counts as the same): sends and the expected count are held here.
    bool awaitingStream() const { return d_state == State::WaitForMagic || d_state == State::Reserved; }
    void reportTransferCounts();
    // Link down for a stream that could not be built, told on the next pass.
    void failLater(const std::string& reason);
    template <typename F, typename... A>
    void notify(F fn, A&&... args);

    NS_CORE::Owner<Owner> d_owner;
    std::string d_stream_name;
    State d_state = State::Down;
    NS_COMIF::EncryptionPolicy::Mode d_mode = NS_COMIF::EncryptionPolicy::Mode::Legacy;
    bool d_legacy_on_not_magic = false;
    bool d_legacy_on_timeout = false;
    NS_CRYPT::RSAWrapper d_key;
    NS_CRYPT::FingerprintPolicy d_fingerprint_policy;
    std::unique_ptr<NS_COM2::StreamConnection> d_connection;
    NS_KERN::DeleteLater d_delete_later;
    uint64_t d_expected = 0;
    std::deque<GConstBuf> d_pending;
    uint64_t d_pending_bytes = 0;
    uint32_t d_send_low_water = 0;
    NS_CORE::PeerAddress d_peer;
    std::string d_name;
    NS_KERN::RepeatTimer d_transfer_timer;
    uint64_t d_sent = 0;
    uint64_t d_received = 0;
    NS_KERN::SingleShotTimer d_fail_timer;
    std::string d_fail_reason;
};

} // namespace NS_COM
