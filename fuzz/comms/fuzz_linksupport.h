#pragma once
// Shared parts of the link fuzz targets: a transport stream held in memory
// (the target moves bytes in and out of it), the accepting side's connection
// classes built on it instead of a socket, and one kernel loop pass.

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "com2_managedstreamconnection.h"
#include "fuzz_streamsupport.h"
#include "com_encryptedtcpconnection.h"
#include "com_payloadconnection.h"
#include "kern_repeattimer.h"
#include "kern_stdkernel.h"
#include "plat_socket.h"

namespace fuzzlink {

// A transport that is Up from the start; reads and writes happen when the
// target calls feed and takeSent.
class MemoryStream : public fuzzsupport::SocketlessStream {
public:
    explicit MemoryStream(Owner* owner) : SocketlessStream(owner) {}

    const char* typeName() const override { return "tcp"; }
    std::string name() const override { return "192.0.2.1:4000"; }
    std::string property(const std::string&) const override { return std::string(); }
    std::set<std::string> propertyNames() const override { return {}; }

    // Reads up to n bytes as the socket would, as far as requests ask for
    // them; the count taken.
    size_t feed(const char* bytes, size_t n)
    {
        size_t taken = 0;
        while (taken < n && isUp()) {
            const size_t k = std::min(n - taken, receiveSpace());
            if (k == 0) break;
            std::memcpy(receiveData(), bytes + taken, k);
            taken += k;
            handleReceived(k);
        }
        return taken;
    }
    // Writes everything queued, as the socket would.
    std::string takeSent()
    {
        std::string out;
        while (isUp()) {
            const size_t n = nextSendSize();
            if (n == 0) break;
            out.append(reinterpret_cast<const char*>(nextSendData()), n);
            consumeSent(n);
        }
        return out;
    }
    void close() { setDown(900, "disconnected"); }
};

class MemoryEncryptedTcpConnection : public NS_COM::EncryptedTcpConnection {
public:
    MemoryEncryptedTcpConnection(Owner* owner, MemoryStream** made) : EncryptedTcpConnection(owner), d_made(made) {}

protected:
    std::unique_ptr<NS_COM2::StreamConnection> makeTcpStream(NS_KERN::SOCKET, const sockaddr_in*,
                                                             NS_COM2::StreamConnection::Owner* owner) override
    {
        auto s = std::make_unique<MemoryStream>(owner);
        *d_made = s.get();
        return s;
    }

private:
    MemoryStream** d_made;
};

// The accepting side over a MemoryStream; transport() is valid while the
// link is set up.
class MemoryPayloadConnection : public NS_COM::PayloadConnection {
public:
    using PayloadConnection::PayloadConnection;
    MemoryStream* transport() const { return d_transport; }

protected:
    std::string localIp() const override { return "10.1.2.3"; }
    std::unique_ptr<NS_COM::EncryptedTcpConnection> makeConnection() override
    {
        return std::make_unique<MemoryEncryptedTcpConnection>(this, &d_transport);
    }

private:
    MemoryStream* d_transport = nullptr;
};

// Runs the work of each input on one thread of its own, which holds the
// kernel and every link object: a loop started on the logger's thread would
// start the kernel watchdog each time.
class Worker {
public:
    static void run(const std::function<void()>& job)
    {
        static Worker* w = new Worker; // lives as long as the process
        std::unique_lock<std::mutex> lock(w->d_mutex);
        w->d_job = &job;
        w->d_cv.notify_all();
        w->d_cv.wait(lock, [&] { return w->d_job == nullptr; });
    }

private:
    Worker()
    {
        std::thread([this] {
            for (;;) {
                std::unique_lock<std::mutex> lock(d_mutex);
                d_cv.wait(lock, [&] { return d_job != nullptr; });
                const std::function<void()>* job = d_job;
                lock.unlock();
                (*job)();
                lock.lock();
                d_job = nullptr;
                d_cv.notify_all();
            }
        }).detach();
    }
    std::mutex d_mutex;
    std::condition_variable d_cv;
    const std::function<void()>* d_job = nullptr;
};

// The worker thread's kernel.
using fuzzsupport::kernel;

// One pass of the loop: 0 ms timers and deferred deletions run.
inline void pass()
{
    NS_KERN::RepeatTimer stop("pass");
    stop.d_callback = [] {
        kernel().setStillRunning(false);
        return false;
    };
    stop.start(0);
    kernel().run();
}

inline sockaddr_in peerAddress()
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0xC0000201); // 192.0.2.1
    a.sin_port = htons(4000);
    return a;
}

} // namespace fuzzlink
