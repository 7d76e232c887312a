#pragma once
// A plain-socket stand-in for the video-management server in the service's
// unit tests, for links whose policy mode is Raw: it reads the mode prefix
// and the hello, sends its own hello and framed messages, and collects what
// the service sends on a reader thread of its own, so that the test thread
// can run the kernel loop meanwhile.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plat_socket.h"
#include "plat_wait.h"

namespace svctest {

struct Message {
    uint8_t type = 0;
    std::string data1;
};

// Low byte first whatever the host's byte order: 0xBEEFFEED goes out as ED FE EF BE.
inline void putU32(std::string& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Each byte is widened to unsigned before its shift, since a top byte of 0x80 or more shifted by
// 24 would not fit a signed int.
inline uint32_t getU32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// The 24-byte hello of the server side.
inline std::string hello(uint32_t magic = 0xBEEFFEED, uint32_t version = 1, uint32_t minimum = 0)
{
    std::string h;
    putU32(h, magic);
    putU32(h, version);
    putU32(h, minimum);
    putU32(h, 0);
    putU32(h, 0);
    putU32(h, 0);
    return h;
}

// One framed message with data in the first part only.
inline std::string frame(uint8_t type, const std::string& data1)
{
    // The header is 15 bytes: two fixed bytes, the type and three lengths of four bytes each. Type
    // 1 with "abc" gives 05 50 01, then 03 00 00 00, eight zero bytes and the text, 18 bytes in
    // all.
    std::string f;
    f += static_cast<char>(0x05);
    f += static_cast<char>(0x50);
    f += static_cast<char>(type);
    putU32(f, static_cast<uint32_t>(data1.size()));
    putU32(f, 0);
    putU32(f, 0);
    return f + data1;
}

class RawClient {
public:
    // Connects to 127.0.0.1:port from source (an address of the loopback net).
    explicit RawClient(uint16_t port, const char* source = "127.0.0.1")
    {
        d_fd = NS_PLAT::openSocket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &from.sin_addr);
        ::bind(d_fd, reinterpret_cast<const sockaddr*>(&from), sizeof from);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        d_connected = NS_PLAT::connectSocket(d_fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
        d_reader = std::thread([this] { readLoop(); });
    }
    ~RawClient()
    {
        close();
        if (d_reader.joinable()) d_reader.join();
        if (d_fd != INVALID_SOCKET) NS_PLAT::closesocket(d_fd);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return d_connected; }
    // Ends the link and the reader thread.
    void close()
    {
        std::lock_guard<std::mutex> lock(d_writeMutex);
        d_closed = true;
        if (d_fd != INVALID_SOCKET) ::shutdown(d_fd, NS_PLAT::SHUTDOWN_BOTH);
    }

    bool sendRaw(const std::string& bytes)
    {
        std::lock_guard<std::mutex> lock(d_writeMutex);
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = NS_PLAT::sendSocket(d_fd, bytes.data() + done, bytes.size() - done, 0);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    bool sendHello() { return sendRaw(hello()); }
    bool send(uint8_t type, const std::string& data1) { return sendRaw(frame(type, data1)); }
    bool login(const std::string& user, const std::string& password)
    {
        return send(1, "<login><username>" + user + "</username><password>" + password + "</password></login>");
    }
    bool command(int id, int command, const std::string& timeElement = std::string())
    {
        return send(5, "<cmd><id>" + std::to_string(id) + "</id><command>" + std::to_string(command) + "</command>" +
                           timeElement + "</cmd>");
    }

    // What arrived so far.
    uint32_t prefix() const { return d_prefix.load(); }
    bool helloReceived() const { return d_hello.load(); }
    bool eof() const { return d_eof.load(); }
    // Counts raw bytes, including the prefix, hello and frame headers, so it stands at 28 before
    // the first frame.
    size_t bytesReceived() const { return d_bytes.load(); }
    std::vector<Message> messages() const
    {
        // Returns a copy made under the lock, so the caller can walk it while the reader goes on
        // adding.
        std::lock_guard<std::mutex> lock(d_mutex);
        return d_messages;
    }
    size_t count() const
    {
        std::lock_guard<std::mutex> lock(d_mutex);
        return d_messages.size();
    }
    size_t count(uint8_t type) const
    {
        std::lock_guard<std::mutex> lock(d_mutex);
        size_t n = 0;
        for (const Message& m : d_messages) n += m.type == type;
        return n;
    }
    bool has(uint8_t type, const std::string& text) const
    {
        std::lock_guard<std::mutex> lock(d_mutex);
        for (const Message& m : d_messages)
            if (m.type == type && m.data1 == text) return true;
        return false;
    }
    std::vector<std::string> texts(uint8_t type) const
    {
        std::lock_guard<std::mutex> lock(d_mutex);
        std::vector<std::string> out;
        for (const Message& m : d_messages)
            if (m.type == type) out.push_back(m.data1);
        return out;
    }

private:
    bool readExactly(std::string& out, size_t n)
    {
        out.resize(n);
        size_t done = 0;
        while (done < n) {
            if (!waitReadable()) return false;
            const ssize_t r = NS_PLAT::recvSocket(d_fd, out.data() + done, n - done, 0);
            if (r <= 0) return false;
            done += static_cast<size_t>(r);
            d_bytes += static_cast<size_t>(r);
        }
        return true;
    }
    // Waits until a receive will not block; false once the client is closed
    // or the wait fails. A shutdown does not wake a receive that blocks on
    // another thread on every system (under wine it does not), so the reader
    // waits in short steps and looks at the flag between them.
    bool waitReadable()
    {
        while (!d_closed.load()) {
            NS_PLAT::FdSet read;
            read.add(d_fd);
            timeval step{0, 50 * 1000};
            const int ready = NS_PLAT::select(&read, nullptr, nullptr, &step);
            if (ready != 0) return ready > 0;
        }
        return false;
    }
    void readLoop()
    {
        std::string block;
        if (!d_connected || !readExactly(block, 4)) return finish();
        d_prefix = getU32(reinterpret_cast<const unsigned char*>(block.data()));
        if (!readExactly(block, 24)) return finish();
        d_hello = true;
        for (;;) {
            if (!readExactly(block, 15)) return finish();
            const auto* h = reinterpret_cast<const unsigned char*>(block.data());
            Message m;
            m.type = h[2];
            const uint32_t l1 = getU32(h + 3), l2 = getU32(h + 7), l3 = getU32(h + 11);
            std::string part;
            if (l1 && !readExactly(m.data1, l1)) return finish();
            if (l2 && !readExactly(part, l2)) return finish();
            if (l3 && !readExactly(part, l3)) return finish();
            if (m.type == 0) continue;
            std::lock_guard<std::mutex> lock(d_mutex);
            d_messages.push_back(std::move(m));
        }
    }
    void finish() { d_eof = true; }

    SOCKET d_fd = INVALID_SOCKET;
    bool d_connected = false;
    std::thread d_reader;
    std::mutex d_writeMutex;
    mutable std::mutex d_mutex;
    std::vector<Message> d_messages;
    std::atomic<bool> d_closed{false};
    std::atomic<uint32_t> d_prefix{0};
    std::atomic<bool> d_hello{false};
    std::atomic<bool> d_eof{false};
    std::atomic<size_t> d_bytes{0};
};

} // namespace svctest
