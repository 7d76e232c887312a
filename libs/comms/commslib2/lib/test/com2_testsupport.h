#pragma once
// Test helpers of the stream tests: captured checks and log lines, a kernel
// driven until a condition holds, an owner that records what it is told, and
// a fake transport stream whose reads, writes and failures the test makes.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "com2_managedstreamconnection.h"
#include "core_logcapture.h"
#include "core_assert.h"
#include "core_v2masterlogger.h"
#include "kern_repeattimer.h"
#include "kern_stdkernel.h"
#include "kern_testsupport.h"
#include "plat_socket.h"
#include "plat_wait.h"

namespace c2test {

using pwtest::allLines;
using pwtest::allReports;
using pwtest::captureHandler;
using pwtest::countLines;
using pwtest::countReports;
using pwtest::lines;
using pwtest::linesMutex;
using pwtest::Report;
using pwtest::reports;

// Captured checks and lines (CRIT, WARN, INFO, NORM and COM2_STRM), and a
// kernel on the test's thread.
class StreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        pwtest::installLineSink();
        // Types from NORM on reach the sink once they have a severity.
        NS_CORE::MasterLogger::setSeverity(NS_CORE::NORM, 4);
        NS_CORE::MasterLogger::setSeverity(NS_CORE::LibraryLogTypes::COM2_STRM, 4);
        NS_CORE::Assert::setFailureHandler(&captureHandler);
        NS_CORE::Assert::setAssertLevel(1);
        pwtest::clearCaptures();
        d_kernel = std::make_unique<NS_KERN::StdKernel>(0, nullptr);
        d_kernel->setCatchSignals(false);
    }
    void TearDown() override
    {
        d_kernel.reset();
        reports().clear();
    }

    // Runs the loop until done() holds (checked every pass through a 0 ms
    // poll) or ms of real time have gone; true when done() held.
    bool runUntil(const std::function<bool()>& done, int ms = 10000) { return kerntest::runUntil(*d_kernel, done, ms); }
    // Runs n loop passes' worth of 0 ms work (timers started with 0 ms).
    void runPasses(int n)
    {
        int left = n;
        runUntil([&] { return --left < 0; }, 5000);
    }

    std::unique_ptr<NS_KERN::StdKernel> d_kernel;
};

// Records every callback; hooks let a test act inside one.
class RecordingOwner : public NS_COM2::StreamConnection::Owner {
public:
    struct Down {
        uint32_t status;
        std::string reason;
    };
    int ups = 0;
    int lowWaters = 0;
    std::vector<Down> downs;
    std::vector<std::string> data; // each delivery's bytes
    std::string allData;

    std::function<void(NS_COM2::StreamConnection*)> onUp;
    std::function<void(NS_COM2::StreamConnection*, GUniqueBuf&)> onData;
    std::function<void(NS_COM2::StreamConnection*)> onLowWater;
    std::function<void(NS_COM2::StreamConnection*, uint32_t, const std::string&)> onDown;

    void handleStreamUp(NS_COM2::StreamConnection* s) override
    {
        ++ups;
        if (onUp) onUp(s);
    }
    void handleStreamDown(NS_COM2::StreamConnection* s, uint32_t status, const std::string& reason) override
    {
        downs.push_back({status, reason});
        if (onDown) onDown(s, status, reason);
    }
    void handleSendLowWater(NS_COM2::StreamConnection* s) override
    {
        ++lowWaters;
        if (onLowWater) onLowWater(s);
    }
    void handleStreamData(NS_COM2::StreamConnection* s, GUniqueBuf& d) override
    {
        std::string bytes(reinterpret_cast<const char*>(d.data()), d.size());
        data.push_back(bytes);
        allData += bytes;
        if (onData) onData(s, d);
    }
};

// A transport stream without a wire: the test plays the transport. Reads
// land in the pending request's free space, writes take bytes off the queue.
class FakeStream : public NS_COM2::ManagedStreamConnection {
public:
    explicit FakeStream(Owner* owner) : ManagedStreamConnection(owner) {}

    const char* typeName() const override { return "fake"; }
    std::string name() const override { return "fake:1"; }
    std::string property(const std::string& key) const override { return key == "fake/key" ? "value" : ""; }
    std::set<std::string> propertyNames() const override { return {"fake/key"}; }

    int wantWrites = 0;
    int wantReads = 0;

    // The transport read these bytes: at most receiveSpace() of them are
    // taken (as a socket read would), the count is returned.
    size_t read(const std::string& bytes)
    {
        const size_t n = std::min(bytes.size(), receiveSpace());
        if (n) std::memcpy(receiveData(), bytes.data(), n);
        if (n) handleReceived(n);
        return n;
    }
    // Reports n read bytes without copying (to test the bounds check).
    void reportRead(size_t n) { handleReceived(n); }
    // The transport wrote n bytes of the queue.
    void wrote(size_t n) { consumeSent(n); }
    // Writes everything queued, one buffer per step, and returns it.
    std::string drain()
    {
        std::string out;
        while (nextSendSize() > 0) {
            const size_t n = nextSendSize();
            out.append(reinterpret_cast<const char*>(nextSendData()), n);
            consumeSent(n);
        }
        return out;
    }
    void fail(uint32_t status, const std::string& reason) { setDown(status, reason); }
    size_t space() const { return receiveSpace(); }
    size_t frontSize() const { return nextSendSize(); }
    std::string front() const { return std::string(reinterpret_cast<const char*>(nextSendData()), nextSendSize()); }

protected:
    void wantWrite() override { ++wantWrites; }
    void wantRead() override { ++wantReads; }
    void handlePause() override {}
    void handleUnpause() override {}
    void detachImpl() override {}
    void attachImpl() override {}
};

// A connected loopback pair of plain descriptors on a port the system chose:
// the accepted side and the connecting side, each with the address of the
// other end.
struct LoopbackPair {
    NS_PLAT::SOCKET accepted = INVALID_SOCKET, connecting = INVALID_SOCKET;
    sockaddr_in acceptedPeer{};   // the connecting side as the accepted side sees it
    sockaddr_in connectingPeer{}; // the listening address
    LoopbackPair()
    {
        const NS_PLAT::SOCKET listener = NS_PLAT::openSocket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listener, 1), 0);
        socklen_t len = sizeof a;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        connectingPeer = a;
        connecting = NS_PLAT::openSocket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(::connect(connecting, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        len = sizeof acceptedPeer;
        accepted = NS_PLAT::acceptSocket(listener, reinterpret_cast<sockaddr*>(&acceptedPeer), &len);
        NS_PLAT::closesocket(listener);
    }
};

// recv() that never waits: what has arrived, 0 once the other end closed, or
// SOCKET_ERROR when nothing is there or the connection failed.
inline ssize_t recvNow(NS_PLAT::SOCKET s, void* buf, size_t len)
{
    NS_PLAT::FdSet read;
    read.add(s);
    timeval none{0, 0};
    if (NS_PLAT::select(&read, nullptr, nullptr, &none) <= 0) return SOCKET_ERROR;
    return NS_PLAT::recvSocket(s, buf, len, 0);
}

inline GConstBuf bytes(const std::string& s)
{
    return GConstBuf(s.data(), s.size());
}
inline GConstBuf filled(size_t n, char c = 'x')
{
    std::string s(n, c);
    return GConstBuf(s.data(), s.size());
}

} // namespace c2test
