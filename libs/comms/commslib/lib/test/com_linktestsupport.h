#pragma once
// Two real link endpoints over loopback TCP in one test program: the
// accepting side as the service runs it (listener + PayloadConnection), the
// connecting side as the server runs it (PayloadClient), a raw socket peer for
// byte-level checks, and a relay thread between them that can split, hold
// back or alter what passes.

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "com_linktestcommon.h"
#include "com_payloadclient.h"
#include "com_payloadconnection.h"
#include "comif_encryptionpolicy.h"
#include "core_v2masterlogger.h"
#include "kern_deletelater.h"
#include "kern_repeattimer.h"
#include "kern_stdkernel.h"
#include "kern_testsupport.h"
#include "kutl_tcplisten.h"
#include "plat_process.h"

namespace linktest {

using NS_COM::Payload;
using NS_COM::PayloadClient;
using NS_COM::PayloadConnection;
using Mode = NS_COMIF::EncryptionPolicy::Mode;
using Stage = NS_COM::PayloadClientOwner::Stage;

inline std::string partText(const GSharedBuf& b)
{
    return std::string(b.view().toStringView());
}

// Milliseconds of the monotonic clock.
inline int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The mean time between consecutive entries of times (ms); 0 for fewer than two.
inline double meanInterval(const std::vector<int64_t>& times)
{
    if (times.size() < 2) return 0;
    return static_cast<double>(times.back() - times.front()) / static_cast<double>(times.size() - 1);
}

// The middle of a period of a timer started at start, the current period's
// when its first half is still ahead, else the next one's.
inline int64_t midPeriod(int64_t start, int64_t period, int64_t now)
{
    const int64_t mid = start + (now - start) / period * period + period / 2;
    return mid >= now ? mid : mid + period;
}

// Installs the service's policy with the given mode for the secure kind and
// the expected fingerprint of the connecting side's key.
inline void installPolicy(Mode mode, const std::string& expected = clientKey().fingerprint())
{
    NS_COMIF::EncryptionPolicy p(serverKey());
    p.setMode(3, Mode::Raw).setMode(4, Mode::Raw).setMode(5, Mode::Raw);
    if (mode != Mode::Encrypted) p.setMode(NS_COMIF::EncryptionPolicy::SECURE_KIND, mode);
    p.setPeerFingerprintPolicy(NS_CRYPT::FingerprintPolicy(expected));
    NS_COMIF::EncryptionPolicy::setPolicy(std::move(p));
}

// The hello address comes from an injected interface list.
class TestPayloadConnection : public PayloadConnection {
public:
    using PayloadConnection::PayloadConnection;
    std::string d_local_ip = "10.1.2.3";

protected:
    std::string localIp() const override { return d_local_ip; }
};

// The accepting side, as the service holds it.
struct Server : NS_COM::PayloadConnectionOwner, NS_KUTL::TcpListenOwner {
    NS_KUTL::TcpListen d_listen{this};
    std::unique_ptr<TestPayloadConnection> d_conn;
    NS_KERN::DeleteLater d_delete_later;
    std::function<void(TestPayloadConnection*)> d_configure;
    std::function<void(PayloadConnection*, const Payload&)> d_on_payload;
    std::vector<Payload> d_payloads;
    uint64_t d_received_bytes = 0;
    int d_accepted = 0;
    int d_ups = 0;
    int d_downs = 0;
    uint32_t d_peer_version = 0;
    // When the last link was accepted and when it went down (nowMs).
    int64_t d_accepted_at = 0, d_down_at = 0;

    Server() { d_listen.listen(0, htonl(INADDR_LOOPBACK)); }
    ~Server() override { d_conn.reset(); }
    uint16_t port() const { return static_cast<uint16_t>(d_listen.boundPort()); }

    void handleSocketAvailable(NS_KUTL::TcpListen*, NS_KERN::SOCKET s, const sockaddr* peer, int) override
    {
        ++d_accepted;
        d_accepted_at = nowMs();
        if (d_conn) d_delete_later.add(std::move(d_conn));
        d_conn = std::make_unique<TestPayloadConnection>(this, 0xBEEFFEED, 1, 0);
        if (d_configure) d_configure(d_conn.get());
        d_conn->setConnection(s, reinterpret_cast<const sockaddr_in*>(peer));
    }
    void handlePayload(PayloadConnection* c, const Payload& p) override
    {
        d_received_bytes += p.data1.size() + p.data2.size() + p.data3.size();
        if (d_on_payload)
            d_on_payload(c, p);
        else
            d_payloads.push_back(p);
    }
    void handleLinkUp(PayloadConnection*, uint32_t version) override
    {
        ++d_ups;
        d_peer_version = version;
    }
    void handleLinkDown(PayloadConnection*) override
    {
        ++d_downs;
        d_down_at = nowMs();
        // As the service does: the link goes to deferred deletion.
        if (d_conn) d_delete_later.add(std::move(d_conn));
    }
};

// The connecting side.
struct Client : NS_COM::PayloadClientOwner {
    std::unique_ptr<PayloadClient> d_client;
    NS_KERN::DeleteLater d_delete_later;
    std::vector<Payload> d_payloads;
    uint64_t d_received_bytes = 0;
    int d_connected = 0, d_prefixes = 0, d_ups = 0, d_downs = 0, d_beats_sent = 0, d_beats_received = 0;
    Mode d_prefix = Mode::Legacy;
    Stage d_down_stage = Stage::Connect;
    uint32_t d_down_status = 0;
    std::string d_down_reason;
    std::string d_peer_address;
    bool d_keep_payloads = true;
    // When the link was connected, each heartbeat sent and received, and
    // the link went down (nowMs).
    int64_t d_connected_at = 0, d_down_at = 0;
    std::vector<int64_t> d_beat_sent_at, d_beat_received_at;

    static PayloadClient::Config config(Mode mode)
    {
        PayloadClient::Config c;
        c.mode = mode;
        c.key = clientKey().clone();
        c.peerFingerprint = NS_CRYPT::FingerprintPolicy(serverKey().fingerprint());
        return c;
    }
    void start(uint16_t port, PayloadClient::Config&& c)
    {
        if (d_client) d_delete_later.add(std::move(d_client));
        d_client = std::make_unique<PayloadClient>(this, std::move(c));
        EXPECT_TRUE(d_client->connect("127.0.0.1", port)) << d_client->error();
    }
    void handleConnected(PayloadClient*) override
    {
        ++d_connected;
        d_connected_at = nowMs();
    }
    void handlePrefix(PayloadClient*, Mode mode) override
    {
        ++d_prefixes;
        d_prefix = mode;
    }
    void handleLinkUp(PayloadClient*, uint32_t, const std::string& address) override
    {
        ++d_ups;
        d_peer_address = address;
    }
    void handlePayload(PayloadClient*, const Payload& p) override
    {
        d_received_bytes += p.data1.size() + p.data2.size() + p.data3.size();
        if (d_keep_payloads) d_payloads.push_back(p);
    }
    void handleHeartbeatSent(PayloadClient*) override
    {
        ++d_beats_sent;
        d_beat_sent_at.push_back(nowMs());
    }
    void handleHeartbeatReceived(PayloadClient*) override
    {
        ++d_beats_received;
        d_beat_received_at.push_back(nowMs());
    }
    void handleLinkDown(PayloadClient*, Stage stage, uint32_t status, const std::string& reason) override
    {
        ++d_downs;
        d_down_at = nowMs();
        d_down_stage = stage;
        d_down_status = status;
        d_down_reason = reason;
    }
};

// A plain socket standing in for the peer, for byte-level checks.
struct RawPeer {
    NS_PLAT::SOCKET d_fd = INVALID_SOCKET;
    std::string d_in;

    bool connect(uint16_t port)
    {
        d_fd = NS_PLAT::openSocket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in a = loopbackAddress(port);
        return NS_PLAT::connectSocket(d_fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0;
    }
    ~RawPeer() { close(); }
    void close() { closeSocket(d_fd); }
    void write(const std::string& s) const
    {
        ASSERT_EQ(NS_PLAT::sendSocket(d_fd, s.data(), s.size(), 0), static_cast<ssize_t>(s.size()));
    }
    void write(const GUniqueBuf& b) const { write(bytesOf(b)); }
    // Takes what has arrived without waiting; false once the other side closed.
    bool poll() { return readAvailable(d_fd, d_in); }
};

// Forwards bytes between a client and the server in a thread of its own,
// each read at most d_chunk bytes (0: as much as there is), through an
// optional hook that may change a piece before it goes on.
class Relay {
public:
    enum Direction { ToServer = 0, ToClient = 1 };
    using Hook = std::function<void(Direction, std::string&)>;

    Relay(uint16_t serverPort, size_t chunk, Hook hook = nullptr)
        : d_server_port(serverPort), d_chunk(chunk), d_hook(std::move(hook))
    {
        d_listen = listenOnLoopback(false, d_port);
        d_thread = std::thread([this] { run(); });
    }
    ~Relay()
    {
        d_stop = true;
        d_thread.join();
        closeSocket(d_listen);
    }
    uint16_t port() const { return d_port; }
    // Everything that went to the client, as it left the server.
    std::string toClient()
    {
        std::lock_guard<std::mutex> lock(d_mutex);
        return d_seen[ToClient];
    }

private:
    void run()
    {
        while (!d_stop && !waitReadable(d_listen, 20)) {
        }
        if (d_stop) return;
        NS_PLAT::SOCKET c = NS_PLAT::acceptSocket(d_listen, nullptr, nullptr);
        NS_PLAT::SOCKET s = NS_PLAT::openSocket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in a = loopbackAddress(d_server_port);
        NS_PLAT::connectSocket(s, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
        const int one = 1;
        NS_PLAT::setSocketOption(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        NS_PLAT::setSocketOption(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        const NS_PLAT::SOCKET fds[2] = {c, s}; // ToServer reads c, ToClient reads s
        // Non-blocking, so that a readable socket is drained one read after
        // another without a wait between them (each wait costs much under
        // wine).
        NS_PLAT::setSocketNonBlocking(c, true);
        NS_PLAT::setSocketNonBlocking(s, true);
        bool open[2] = {true, true};
        std::vector<char> buf(1 << 16);
        while (!d_stop && (open[0] || open[1])) {
            NS_PLAT::FdSet ready;
            for (int d = 0; d < 2; ++d)
                if (open[d]) ready.add(fds[d]);
            timeval t{0, 20000};
            if (NS_PLAT::select(&ready, nullptr, nullptr, &t) <= 0) continue;
            for (int d = 0; d < 2; ++d) {
                if (!open[d] || !ready.contains(fds[d])) continue;
                while (!d_stop) {
                    const size_t want = d_chunk ? d_chunk : buf.size();
                    const ssize_t n = NS_PLAT::recvSocket(fds[d], buf.data(), want, 0);
                    if (n < 0 && NS_PLAT::WSAGetLastError() == WSAEWOULDBLOCK) break;
                    if (n <= 0) {
                        open[d] = false;
                        ::shutdown(fds[1 - d], NS_PLAT::SHUTDOWN_WRITE);
                        break;
                    }
                    std::string piece(buf.data(), static_cast<size_t>(n));
                    {
                        std::lock_guard<std::mutex> lock(d_mutex);
                        d_seen[d] += piece;
                    }
                    if (d_hook) d_hook(static_cast<Direction>(d), piece);
                    forward(fds[1 - d], piece);
                }
            }
        }
        closeSocket(c);
        closeSocket(s);
    }

    // Sends all of piece on the non-blocking s, waiting while its buffer is
    // full; gives up when s fails or the relay stops.
    void forward(NS_PLAT::SOCKET s, const std::string& piece)
    {
        size_t off = 0;
        while (off < piece.size() && !d_stop) {
            const ssize_t w = NS_PLAT::sendSocket(s, piece.data() + off, piece.size() - off, 0);
            if (w > 0) {
                off += static_cast<size_t>(w);
                continue;
            }
            if (w == 0 || NS_PLAT::WSAGetLastError() != WSAEWOULDBLOCK) return;
            NS_PLAT::FdSet writable;
            writable.add(s);
            timeval t{0, 20000};
            NS_PLAT::select(nullptr, &writable, nullptr, &t);
        }
    }

    uint16_t d_server_port;
    size_t d_chunk;
    Hook d_hook;
    NS_PLAT::SOCKET d_listen = INVALID_SOCKET;
    uint16_t d_port = 0;
    std::atomic<bool> d_stop{false};
    std::mutex d_mutex;
    std::string d_seen[2];
    std::thread d_thread;
};

// The memory this process holds in RAM now, in KiB; -1 when the system does
// not tell.
inline long vmRssKiB()
{
    NS_PLAT::MemoryUse use;
    if (!NS_PLAT::processMemoryUse(&use)) return -1;
    return static_cast<long>(use.residentKiB);
}

// A kernel for the test thread, the capture of checks and log lines, and a
// loop that runs until a condition holds.
class LinkFixture : public kerntest::Capture {
protected:
    void SetUp() override
    {
        Capture::SetUp();
        NS_CORE::MasterLogger::setSeverity(NS_CORE::LibraryLogTypes::COM_PLOAD, 4);
        d_kernel = std::make_unique<NS_KERN::StdKernel>(0, nullptr);
        d_kernel->setCatchSignals(false);
    }
    void TearDown() override
    {
        d_client.reset();
        d_server.reset();
        d_kernel.reset();
        NS_CORE::MasterLogger::setSeverity(NS_CORE::LibraryLogTypes::COM_PLOAD, 0);
        Capture::TearDown();
    }
    // Runs the loop until done() holds (checked every millisecond), at most
    // ms of real time; false when the time ran out.
    bool runUntil(const std::function<bool()>& done, int ms = 10000) { return kerntest::runUntil(*d_kernel, done, ms); }
    // A few loop passes.
    void spin(int ms = 20)
    {
        runUntil([] { return false; }, ms);
    }

    std::unique_ptr<NS_KERN::StdKernel> d_kernel;
    std::unique_ptr<Server> d_server;
    std::unique_ptr<Client> d_client;
};

} // namespace linktest
