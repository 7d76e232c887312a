// The link over loopback TCP, both ends in one kernel thread (the accepting
// side as the service holds it, the connecting side as the server does),
// against a raw loopback TCP pair in the same program that moves the same
// framed bytes (a 15-byte header and the part, read back exactly) between a
// writer thread and a reader:
//   - 200-byte messages per second, Encrypted link vs raw pair (and the
//     link's loop passes per message);
//   - 1 MiB parts, Encrypted link vs raw pair;
//   - connect until both link-ups vs a raw TCP connect and accept.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "com_linktestcommon.h"
#include "com_payloadclient.h"
#include "com_payloadconnection.h"
#include "comif_encryptionpolicy.h"
#include "core_assert.h"
#include "crypt_rsawrapper.h"
#include "kern_deletelater.h"
#include "kern_repeattimer.h"
#include "kern_stdkernel.h"
#include "kutl_tcplisten.h"
#include "plat_socket.h"

namespace {

using NS_COM::Payload;
using NS_COM::PayloadClient;
using NS_COM::PayloadConnection;
using Mode = NS_COMIF::EncryptionPolicy::Mode;

using linktest::clientKey;
using linktest::serverKey;

// Runs each workload twice, once through the encrypted link and once over plain sockets, and sets
// the two rates side by side. On the link side a single kernel drives both ends: Link starts a
// connect or queues messages, runUntil spins the kernel, and the handlers bump counters that the
// waiting condition reads. RawPair does the same transfer with a blocking reader and a writer
// thread. Benchmarks that use a Link call kernel() first, so that the kernel and the process-wide
// encryption policy exist before the listener is opened. RatioReporter collects the rates and main
// prints them pairwise.
NS_KERN::StdKernel& kernel()
{
    // Built on the first call and not deleted, so it is still there while other static objects are
    // destroyed at exit.
    static NS_KERN::StdKernel* k = [] {
        auto* kernel = new NS_KERN::StdKernel(0, nullptr);
        kernel->setCatchSignals(false);
        NS_COMIF::EncryptionPolicy policy(serverKey());
        // The policy pairs the server key with the client key's fingerprint, the mirror image of
        // what Link::connect puts into the client's Config. The two must match or no link comes
        // up.
        policy.setPeerFingerprintPolicy(NS_CRYPT::FingerprintPolicy(clientKey().fingerprint()));
        NS_COMIF::EncryptionPolicy::setPolicy(std::move(policy));
        return kernel;
    }();
    return *k;
}

// Drives the kernel until done() holds, and gives false if it does not within the deadline. The
// condition is evaluated on each poll tick and may do work of its own, as the one in Link::send
// does, so it must be written to be called many times. The timers are locals, which lets their
// callbacks capture by reference.
bool runUntil(const std::function<bool()>& done)
{
    // Tested once before the kernel runs. For Link::send this first call already queues the first
    // burst.
    if (done()) return true;
    bool ok = false;
    NS_KERN::RepeatTimer poll("poll");
    poll.d_callback = [&] {
        if (done()) {
            ok = true;
            kernel().setStillRunning(false);
        }
        return true;
    };
    NS_KERN::RepeatTimer deadline("deadline");
    // Stops the same run but leaves ok false, which is all that tells a timeout from success.
    deadline.d_callback = [&] {
        kernel().setStillRunning(false);
        return false;
    };
    // An interval of 0 polls as often as the kernel gets round to it, while the deadline is 60000
    // ms, one minute for the whole wait.
    poll.start(0);
    deadline.start(60000);
    kernel().run();
    return ok;
}

// Both ends of one link.
struct Link : NS_COM::PayloadConnectionOwner, NS_KUTL::TcpListenOwner, NS_COM::PayloadClientOwner {
    NS_KUTL::TcpListen listen{this};
    std::unique_ptr<PayloadConnection> server;
    std::unique_ptr<PayloadClient> client;
    // Takes a replaced server or client instead of letting it be destroyed on the spot.
    // handleSocketAvailable does its replacing from inside a callback.
    NS_KERN::DeleteLater later;
    // connect() waits for both up counters to become nonzero. A link-down at either end raises
    // downs and ends that wait with false.
    int serverUp = 0, clientUp = 0, downs = 0;
    uint64_t received = 0;
    uint64_t messages = 0;

    Link() { listen.listen(0, htonl(INADDR_LOOPBACK)); }
    void handleSocketAvailable(NS_KUTL::TcpListen*, NS_KERN::SOCKET s, const sockaddr* peer, int) override
    {
        if (server) later.add(std::move(server));
        server =
            std::make_unique<PayloadConnection>(static_cast<NS_COM::PayloadConnectionOwner*>(this), 0xBEEFFEED, 1, 0);
        server->setConnection(s, reinterpret_cast<const sockaddr_in*>(peer));
    }
    void handlePayload(PayloadConnection*, const Payload& p) override
    {
        received += p.data1.size();
        ++messages;
    }
    void handleLinkUp(PayloadConnection*, uint32_t) override { ++serverUp; }
    void handleLinkDown(PayloadConnection*) override { ++downs; }
    void handleLinkUp(PayloadClient*, uint32_t, const std::string&) override { ++clientUp; }
    void handlePayload(PayloadClient*, const Payload& p) override
    {
        received += p.data1.size();
        ++messages;
    }
    void handleLinkDown(PayloadClient*, Stage, uint32_t, const std::string&) override { ++downs; }

    bool connect(Mode mode)
    {
        serverUp = clientUp = 0;
        PayloadClient::Config c;
        c.mode = mode;
        c.key = clientKey().clone();
        c.peerFingerprint = NS_CRYPT::FingerprintPolicy(serverKey().fingerprint());
        if (client) later.add(std::move(client));
        client = std::make_unique<PayloadClient>(static_cast<NS_COM::PayloadClientOwner*>(this), std::move(c));
        if (!client->connect("127.0.0.1", static_cast<uint16_t>(listen.boundPort()))) return false;
        return runUntil([&] { return (serverUp && clientUp) || downs; }) && !downs;
    }
    // The client sends count messages of size bytes; runs until all arrived.
    bool send(size_t count, const std::string& part)
    {
        messages = 0;
        size_t sent = 0;
        return runUntil([&] {
                   // Keep a window in flight so that neither end waits on the other,
                   // adding at most a burst per pass as a sender on a loop would.
                   for (int burst = 0; burst < 64 && sent < count && client->queuedBytes() < (4u << 20); ++burst) {
                       GConstBuf a(part.data(), part.size()), b, d;
                       if (!client->sendPayload(2, a, b, d)) return true;
                       ++sent;
                   }
                   return messages == count;
               }) &&
               messages == count;
    }
};

// The raw reference: the same framed bytes over a plain loopback TCP pair, a
// writer thread sending header and part as two writes, the reader taking
// exactly the header, then exactly the part.
struct RawPair {
    NS_PLAT::SOCKET a = INVALID_SOCKET, b = INVALID_SOCKET;
    RawPair()
    {
        uint16_t port = 0;
        const NS_PLAT::SOCKET l = linktest::listenOnLoopback(false, port);
        const sockaddr_in addr = linktest::loopbackAddress(port);
        a = NS_PLAT::openSocket(AF_INET, SOCK_STREAM, 0);
        NS_PLAT::connectSocket(a, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
        b = NS_PLAT::acceptSocket(l, nullptr, nullptr);
        NS_PLAT::closesocket(l);
    }
    ~RawPair()
    {
        NS_PLAT::closesocket(a);
        if (b != INVALID_SOCKET) NS_PLAT::closesocket(b);
    }
    bool move(size_t count, const std::string& part)
    {
        std::thread writer([&] {
            uint8_t header[15] = {0x05, 0x50, 2};
            const uint32_t n = static_cast<uint32_t>(part.size());
            std::memcpy(header + 3, &n, 4);
            for (size_t i = 0; i < count; ++i) {
                NS_PLAT::sendSocket(a, header, sizeof(header), 0);
                for (size_t off = 0; off < part.size();) {
                    const ssize_t w = NS_PLAT::sendSocket(a, part.data() + off, part.size() - off, 0);
                    if (w <= 0) return;
                    off += static_cast<size_t>(w);
                }
            }
        });
        std::vector<char> buf(part.size() + 15);
        bool ok = true;
        for (size_t i = 0; i < count && ok; ++i)
            ok = readExactly(buf.data(), 15) && readExactly(buf.data(), part.size());
        // A reader that gave up leaves the writer blocked in a send: the
        // reading end closed with data unread resets the connection, and the
        // writing end shut down ends that send (wine needs the latter).
        if (!ok) {
            NS_PLAT::closesocket(b);
            b = INVALID_SOCKET;
            ::shutdown(a, NS_PLAT::SHUTDOWN_BOTH);
        }
        writer.join();
        return ok;
    }
    // Reads exactly n bytes from b. MSG_WAITALL makes that one call where the
    // system waits for them all; the loop takes the rest where a call returns
    // early.
    bool readExactly(char* buf, size_t n)
    {
        for (size_t got = 0; got < n;) {
            const ssize_t r = NS_PLAT::recvSocket(b, buf + got, n - got, MSG_WAITALL);
            if (r <= 0) {
                std::fprintf(stderr, "raw pair: read of %zu bytes ended after %zu: %zd (%d)\n", n, got, r,
                             NS_PLAT::WSAGetLastError());
                return false;
            }
            got += static_cast<size_t>(r);
        }
        return true;
    }
};

// Per iteration this is 20000 x 200 = 4000000 part bytes, and 64 MiB for the large parts.
constexpr size_t kSmallCount = 20000;
constexpr size_t kLargeCount = 64;

void BM_EncryptedSmallMessages(benchmark::State& state)
{
    kernel();
    Link link;
    if (!link.connect(Mode::Encrypted)) state.SkipWithError("no link");
    const std::string part(200, 'm');
    const uint64_t passes = kernel().passCount();
    for (auto _ : state)
        if (!link.send(kSmallCount, part)) state.SkipWithError("send failed");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSmallCount));
    // Loop passes per message, both ends together.
    state.counters["passes"] =
        static_cast<double>(kernel().passCount() - passes) / static_cast<double>(state.iterations() * kSmallCount);
}

void BM_RawTcpSmallMessages(benchmark::State& state)
{
    RawPair pair;
    const std::string part(200, 'm');
    // Each move() starts and joins a thread, and that cost is part of the raw time.
    for (auto _ : state)
        if (!pair.move(kSmallCount, part)) state.SkipWithError("raw failed");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSmallCount));
}

void BM_EncryptedLargeParts(benchmark::State& state)
{
    kernel();
    Link link;
    if (!link.connect(Mode::Encrypted)) state.SkipWithError("no link");
    const std::string part(1 << 20, 'L');
    for (auto _ : state)
        if (!link.send(kLargeCount, part)) state.SkipWithError("send failed");
    // Counts part bytes only, without framing, the same way as the raw counterpart.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeCount * part.size()));
}

void BM_RawTcpLargeParts(benchmark::State& state)
{
    RawPair pair;
    const std::string part(1 << 20, 'L');
    for (auto _ : state)
        if (!pair.move(kLargeCount, part)) state.SkipWithError("raw failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeCount * part.size()));
}

void BM_EncryptedConnectToLinkUp(benchmark::State& state)
{
    kernel();
    Link link;
    // The listener is shared by all iterations, but each one clones the key, builds both ends anew
    // and retires the previous pair within the timed section.
    for (auto _ : state)
        if (!link.connect(Mode::Encrypted)) state.SkipWithError("no link");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_RawTcpConnect(benchmark::State& state)
{
    uint16_t port = 0;
    const NS_PLAT::SOCKET l = linktest::listenOnLoopback(false, port);
    const sockaddr_in addr = linktest::loopbackAddress(port);
    for (auto _ : state) {
        const NS_PLAT::SOCKET c = NS_PLAT::openSocket(AF_INET, SOCK_STREAM, 0);
        NS_PLAT::connectSocket(c, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
        const NS_PLAT::SOCKET s = NS_PLAT::acceptSocket(l, nullptr, nullptr);
        NS_PLAT::closesocket(s);
        NS_PLAT::closesocket(c);
    }
    NS_PLAT::closesocket(l);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Wall time is used because the raw pair does half its work in a second thread, which the main
// thread's CPU time would miss.
BENCHMARK(BM_EncryptedSmallMessages)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_RawTcpSmallMessages)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_EncryptedLargeParts)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_RawTcpLargeParts)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_EncryptedConnectToLinkUp)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_RawTcpConnect)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

// Keeps the rates of the runs (not of the aggregates that repetitions add)
// so that the ratios can be printed after the run, from each benchmark's
// median rate.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, std::vector<double>> items, bytes;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& r : runs) {
            if (r.run_type != Run::RT_Iteration) continue;
            const std::string name = r.benchmark_name().substr(0, r.benchmark_name().find('/'));
            if (auto it = r.counters.find("items_per_second"); it != r.counters.end())
                items[name].push_back(it->second);
            if (auto it = r.counters.find("bytes_per_second"); it != r.counters.end())
                bytes[name].push_back(it->second);
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

double median(std::vector<double> rates)
{
    std::sort(rates.begin(), rates.end());
    const size_t n = rates.size();
    return n % 2 ? rates[n / 2] : (rates[n / 2 - 1] + rates[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    NS_CORE::Assert::setFailureHandler(&NS_CORE::Assert::failStderr);
    benchmark::Initialize(&argc, argv);
    RatioReporter r;
    benchmark::RunSpecifiedBenchmarks(&r);
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::map<std::string, double> items, bytes;
    for (const auto& [name, rates] : r.items) items[name] = median(rates);
    for (const auto& [name, rates] : r.bytes) bytes[name] = median(rates);
    if (items.count("BM_EncryptedSmallMessages") && items.count("BM_RawTcpSmallMessages"))
        std::printf("200-byte messages: encrypted link %.0f/s, raw TCP pair %.0f/s, ratio %.2f\n",
                    items["BM_EncryptedSmallMessages"], items["BM_RawTcpSmallMessages"],
                    ratio(items["BM_EncryptedSmallMessages"], items["BM_RawTcpSmallMessages"]));
    if (bytes.count("BM_EncryptedLargeParts") && bytes.count("BM_RawTcpLargeParts"))
        std::printf("1 MiB parts: encrypted link %.1f MB/s, raw TCP pair %.1f MB/s, ratio %.2f\n",
                    bytes["BM_EncryptedLargeParts"] / 1e6, bytes["BM_RawTcpLargeParts"] / 1e6,
                    ratio(bytes["BM_EncryptedLargeParts"], bytes["BM_RawTcpLargeParts"]));
    if (items.count("BM_EncryptedConnectToLinkUp") && items.count("BM_RawTcpConnect"))
        std::printf("connect to link-up: encrypted %.0f us, raw TCP connect %.0f us, ratio %.1f\n",
                    1e6 / items["BM_EncryptedConnectToLinkUp"], 1e6 / items["BM_RawTcpConnect"],
                    ratio(items["BM_RawTcpConnect"], items["BM_EncryptedConnectToLinkUp"]));
    benchmark::Shutdown();
    return 0;
}
