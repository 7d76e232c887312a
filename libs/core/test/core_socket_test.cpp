/*
 * Exercises the socket layer against the real system, from error number translation through socket
 * ownership, binding and accepting to UDP sends and multicast membership. Traffic stays on the
 * loopback address, and ports are mostly picked by the system and read back. Refusals are checked
 * by return value and often also through the captured reports or log lines, so many tests depend
 * on when those lists are cleared. Error numbers are expected in one fixed CRT numbering whatever
 * the host uses, while their texts come from the host.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "core_checkcapture.h"
#include "core_smartsocket.h"
#include "core_socket.h"
#include "core_socketfunctions.h"
#include "core_udp4socket.h"
#include "plat_childprocess.h"

using namespace NS_CORE;

namespace {

class SocketTest : public pwtest::CheckCapture {
protected:
    // Matches a part of a line, so a test can name the telling words without the level or position
    // printed around them.
    static bool logged(const std::string& text)
    {
        for (const std::string& line : pwtest::logLines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
};

TEST_F(SocketTest, MapSocketErrorTable)
{
    // Each row pairs a Winsock code with the CRT number expected for it; 0 stays 0.
    const int table[][2] = {
        {10004, 4},   {10009, 9},   {10013, 13},  {10014, 14},  {10022, 22},  {10024, 24},  {10035, 140},
        {10036, 112}, {10037, 103}, {10038, 128}, {10039, 109}, {10040, 115}, {10041, 136}, {10042, 123},
        {10043, 135}, {10045, 130}, {10047, 102}, {10048, 100}, {10049, 101}, {10050, 116}, {10051, 118},
        {10052, 117}, {10053, 106}, {10054, 108}, {10055, 119}, {10056, 113}, {10057, 126}, {10060, 138},
        {10061, 107}, {10062, 114}, {10063, 38},  {10065, 110}, {10066, 41},  {0, 0},
    };
    for (const auto& row : table) EXPECT_EQ(MapSocketError(row[0]), row[1]) << row[0];
    // Checked before the unknown code below, to show that known codes are translated without a log
    // line.
    EXPECT_TRUE(pwtest::logLines().empty());
    // A code outside the table falls back to 14, the same number that 10014 gives, so only the log
    // line tells the two apart.
    EXPECT_EQ(MapSocketError(10044), 14);
    EXPECT_TRUE(logged("unhandled Winsock error 10044"));
    // Texts are this system's texts of the same error.
    EXPECT_EQ(SocketErrorText(CRT_EWOULDBLOCK), std::strerror(EWOULDBLOCK));
    // The CRT number is 41, as in the 10066 row, while Linux numbers this error 39. Passing the
    // CRT number straight to strerror would give another text there.
    EXPECT_EQ(SocketErrorText(CRT_ENOTEMPTY), std::strerror(ENOTEMPTY));
}

TEST_F(SocketTest, StartupFlags)
{
    // The test calls no start-up function itself; the flags must already be set when it runs.
    EXPECT_EQ(g_winsockStarted, 1);
    EXPECT_EQ(g_winsockExitCleanup, 1);
    EXPECT_GE(Assert::assertLevel(), 0);
    EXPECT_LE(Assert::assertLevel(), 1);
}

TEST_F(SocketTest, GetSocketErrorAfterEmptyNonBlockingRecv)
{
    SmartSocket s;
    ASSERT_TRUE(s.create(SOCK_DGRAM, SmartSocket::NON_BLOCKING));
    char buf[8];
    // Nothing was sent to this socket, so the read fails at once with the would-block number 140.
    // On a blocking socket it would wait here.
    EXPECT_EQ(s.recv(buf, sizeof(buf), 0), -1);
    EXPECT_EQ(GetSocketError(), 140);
    EXPECT_EQ(Recv(s.get(), buf, -1, 0), -1); // a negative length never reaches the system
}

TEST_F(SocketTest, SetSockAddrAndParseIp)
{
    struct Case {
        const char* text;
        bool ok;
        uint32_t hostOrder;
    };
    const Case cases[] = {
        {"255.255.255.255", true, 0xFFFFFFFFu},
        {"127.0.0.1", true, 0x7F000001u},
        {"0.0.0.0", true, 0u},
        {"10.9.0.1", true, 0x0A090001u},
        {"256.1.1.1", false, 0},
        {"1.2.3.4.5", false, 0},
        {"", false, 0},
        {"abc", false, 0},
    };
    for (const Case& c : cases) {
        pwtest::logLines().clear();
        sockaddr_in a;
        // The structure starts full of 0xAB bytes, so the zero address and port expected after a
        // bad text prove that they were written, not just left alone.
        std::memset(&a, 0xAB, sizeof(a));
        EXPECT_EQ(SetSockAddr(c.text, 4242, &a), c.ok) << c.text;
        // The family is expected for bad texts as well, so it is set whether or not the address
        // parses.
        EXPECT_EQ(a.sin_family, AF_INET);
        uint32_t parsed = 0;
        EXPECT_EQ(ParseIp(c.text, &parsed), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(ntohl(a.sin_addr.s_addr), c.hostOrder);
            EXPECT_EQ(ntohs(a.sin_port), 4242);
            EXPECT_EQ(ntohl(parsed), c.hostOrder);
            EXPECT_EQ(IpToString(parsed), c.text[0] ? c.text : "");
            EXPECT_EQ(AddrToString(a), c.text);
            EXPECT_TRUE(pwtest::logLines().empty());
        } else {
            EXPECT_EQ(a.sin_addr.s_addr, 0u);
            EXPECT_EQ(a.sin_port, 0);
            EXPECT_TRUE(logged(std::string("invalid ip '") + c.text + "'")) << c.text;
        }
    }
    // A null text is refused before the null result pointer could matter.
    EXPECT_FALSE(ParseIp(nullptr, nullptr));
}

TEST_F(SocketTest, CreateFlags)
{
    struct Case {
        uint32_t flags;
        bool nonBlocking, reuse;
    };
    // Bit 0 asks for non-blocking and bit 1 for address reuse, so 3 gives both. 0xF0 has neither
    // bit and must act like 0.
    for (const Case& c : {Case{0, false, false}, Case{1, true, false}, Case{2, false, true}, Case{3, true, true},
                          Case{0xF0, false, false}}) {
        SmartSocket s;
        ASSERT_TRUE(s.create(SOCK_DGRAM, c.flags));
        EXPECT_EQ(NS_PLAT::isSocketNonBlocking(s.get()), c.nonBlocking) << c.flags;
        int reuse = -1;
        socklen_t len = sizeof(reuse);
        ASSERT_EQ(NS_PLAT::getSocketOption(s.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, &len), 0);
        // Compared as zero or non-zero, since systems may report a set option with a value other
        // than 1.
        EXPECT_EQ(reuse != 0, c.reuse) << c.flags;
        EXPECT_FALSE(NS_PLAT::isSocketInherited(s.get()));
    }
    EXPECT_EQ(count(), 0u);
}

TEST_F(SocketTest, SmartSocketOwnership)
{
    SmartSocket a;
    EXPECT_FALSE(a.isValid());
    EXPECT_EQ(a.localPort(), -1);
    EXPECT_EQ(a.toString(), std::to_string(INVALID_SOCKET)); // "-1" where a socket is a descriptor
    ASSERT_TRUE(a.create(SOCK_STREAM, 0));
    SOCKET fd = a.get();
    EXPECT_EQ(a.toString(), std::to_string(fd));
    SmartSocket b(std::move(a));
    EXPECT_FALSE(a.isValid());
    EXPECT_EQ(b.get(), fd);
    SmartSocket c;
    ASSERT_TRUE(c.create(SOCK_DGRAM, 0));
    SOCKET other = c.get();
    c = std::move(b); // closes other
    EXPECT_EQ(c.get(), fd);
    // No socket may be opened between the assignment and this check: the system hands out freed
    // descriptor numbers again, and the old number would then look open.
    EXPECT_FALSE(NS_PLAT::isOpenSocket(other));
    SOCKET released = c.release();
    EXPECT_FALSE(c.isValid());
    // release gives the socket up without closing it, so the caller now has to. The temporary d
    // below takes over that duty.
    EXPECT_TRUE(NS_PLAT::isOpenSocket(released));
    {
        SmartSocket d(released);
    }
    EXPECT_FALSE(NS_PLAT::isOpenSocket(released)); // the destructor closed it
    SOCKET raw = NS_PLAT::openSocket(AF_INET, SOCK_DGRAM, 0);
    CloseSocket(raw);
    // CloseSocket also resets the caller's variable, so the old number cannot be closed twice
    // through it.
    EXPECT_EQ(raw, INVALID_SOCKET);
}

TEST_F(SocketTest, BindPortAndAccept)
{
    SmartSocket empty;
    // The three operations on an invalid socket each add one report, which makes the count 3.
    EXPECT_FALSE(empty.handleBindToPort(0, 0));
    EXPECT_FALSE(empty.setReuseAddr());
    EXPECT_FALSE(empty.setNonBlocking());
    EXPECT_EQ(count(), 3u);

    SmartSocket l;
    ASSERT_TRUE(l.create(SOCK_STREAM, 0));
    // Starts the count from zero for the two range checks. -1 and 65536 lie just outside the valid
    // ports 0 to 65535, and each is refused with one report.
    pwtest::reports().clear();
    EXPECT_FALSE(l.handleBindToPort(-1, htonl(INADDR_LOOPBACK)));
    EXPECT_EQ(count(), 1u);
    EXPECT_FALSE(l.handleBindToPort(65536, htonl(INADDR_LOOPBACK)));
    EXPECT_EQ(count(), 2u);
    // Nothing was bound: port 0 where the system reports an unbound socket's
    // name, -1 where it refuses the query (Windows).
    sockaddr_in unbound{};
    socklen_t unboundLen = sizeof(unbound);
    const bool named = ::getsockname(l.get(), reinterpret_cast<sockaddr*>(&unbound), &unboundLen) == 0;
    EXPECT_EQ(l.localPort(), named ? 0 : -1);
    int zero = 0;
    EXPECT_TRUE(l.setReuseAddr(&zero));
    EXPECT_FALSE(l.setReuseAddr(nullptr));
    // Port 0 lets the system choose a free port, so parallel runs do not collide; localPort reads
    // the choice back.
    ASSERT_TRUE(l.handleBindToPort(0, htonl(INADDR_LOOPBACK)));
    int port = l.localPort();
    ASSERT_GT(port, 0);
    ASSERT_EQ(::listen(l.get(), 2), 0);

    SmartSocket busy;
    ASSERT_TRUE(busy.create(SOCK_STREAM, 0));
    EXPECT_FALSE(busy.handleBindToPort(port, htonl(INADDR_LOOPBACK)));
    EXPECT_TRUE(logged("failed to bind port " + std::to_string(port) + " to 127.0.0.1"));
    // The error number must survive the logging of the failure, because it is read only after the
    // log line was written.
    EXPECT_EQ(GetSocketError(), CRT_EADDRINUSE);

    SmartSocket c;
    ASSERT_TRUE(c.create(SOCK_STREAM, 0));
    sockaddr_in to{};
    ASSERT_TRUE(SetSockAddr("127.0.0.1", static_cast<uint16_t>(port), &to));
    // The system completes the connection into the listen queue, so connect returns before Accept
    // is called and one thread can play both sides.
    ASSERT_EQ(::connect(c.get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    sockaddr_in peer{};
    int len = sizeof(peer);
    SmartSocket a = Accept(l.get(), reinterpret_cast<sockaddr*>(&peer), &len);
    ASSERT_TRUE(a.isValid());
    EXPECT_EQ(len, static_cast<int>(sizeof(peer)));
    EXPECT_EQ(AddrToString(peer), "127.0.0.1");
    EXPECT_EQ(ntohs(peer.sin_port), c.localPort());

    EXPECT_EQ(c.send("ping", 4), 4);
    char buf[8] = {};
    EXPECT_EQ(a.recv(buf, sizeof(buf), 0), 4);
    EXPECT_STREQ(buf, "ping");
    char err[sizeof(int)] = {};
    int errLen = sizeof(err);
    EXPECT_TRUE(a.getError(err, &errLen));
    EXPECT_EQ(errLen, static_cast<int>(sizeof(int)));

    // A send to a peer that reset the connection answers an error; no SIGPIPE.
    linger lg{1, 0};
    // Lingering with a timeout of zero makes close reset the connection instead of ending it in
    // order.
    NS_PLAT::setSocketOption(a.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    a.close();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int rc = 0;
    // A first send may still succeed if the reset has not been processed, hence the repeats. The
    // loop stops at the first failure because later sends can give a different error, such as
    // EPIPE on Linux.
    for (int i = 0; i < 20 && rc >= 0; ++i) rc = c.send(buf, sizeof(buf));
    EXPECT_LT(rc, 0);
    EXPECT_EQ(GetSocketError(), CRT_ECONNRESET);
}

TEST_F(SocketTest, SocketInit)
{
    Socket s;
    EXPECT_FALSE(s.isValid());
    EXPECT_EQ(s.family(), 0);
    EXPECT_EQ(s.flags(), 0u);
    ASSERT_TRUE(s.init(SmartSocket::NON_BLOCKING, htonl(INADDR_LOOPBACK)));
    EXPECT_EQ(s.family(), 2);
    EXPECT_EQ(s.type(), 2);
    EXPECT_EQ(s.protocol(), 0);
    EXPECT_EQ(s.flags(), 1u);
    EXPECT_EQ(s.address(), htonl(INADDR_LOOPBACK));
    SOCKET fd = s.get();
    // A second init is refused with one report and must change nothing: flags stays 1 although 0
    // was asked for.
    EXPECT_FALSE(s.initAny(0)); // an open record stays as it is
    EXPECT_EQ(count(), 1u);
    EXPECT_EQ(s.get(), fd);
    EXPECT_EQ(s.flags(), 1u);
}

TEST_F(SocketTest, UdpSendReachesPythonListener)
{
    std::string probe;
    int probeRc = 0;
    if (!NS_PLAT::runHostCommand("true", probe, probeRc))
        GTEST_SKIP() << "needs the build host's python3, which a Windows program cannot start";
    FILE* py = ::popen("/usr/bin/python3 -c \""
                       "import socket,sys\n"
                       "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                       "s.bind(('127.0.0.1',0)); s.settimeout(10)\n"
                       "print(s.getsockname()[1],flush=True)\n"
                       "d,a=s.recvfrom(65536)\n"
                       "print(d.hex(),flush=True)\n\"",
                       "r");
    ASSERT_NE(py, nullptr);
    char line[256] = {};
    // Waits for the port number, which the script prints only after binding, so no datagram can
    // leave before the listener exists. The script's 10 second timeout keeps the later read from
    // hanging if nothing arrives.
    ASSERT_NE(std::fgets(line, sizeof(line), py), nullptr);
    uint16_t port = static_cast<uint16_t>(std::atoi(line));
    ASSERT_GT(port, 0);

    Udp4Socket u;
    ASSERT_TRUE(u.initAny(0));
    // The length is given because the text holds a zero byte: 8 + 3 + 9 = 20 bytes. Without it the
    // string would end after the first 8.
    const std::string payload("<assert>\0\x01\xff</assert>", 20);
    // The listener takes just one datagram, so if a refused send did go out, the comparison at the
    // end would fail.
    EXPECT_FALSE(u.send(GBufView(), "127.0.0.1", port)); // empty data: refused before sendto
    EXPECT_EQ(count(), 1u);
    EXPECT_FALSE(u.send(GBufView(payload), "256.1.1.1", port));
    EXPECT_TRUE(logged("failed to set sockaddr"));
    ASSERT_TRUE(u.send(GBufView(payload), "127.0.0.1", port));
    ASSERT_NE(std::fgets(line, sizeof(line), py), nullptr);
    ::pclose(py);
    std::string hex;
    char h[3];
    // The unsigned type matters for 0xff: as a negative char it would widen to ffffffff instead of
    // printing as ff.
    for (unsigned char ch : payload) {
        std::snprintf(h, sizeof(h), "%02x", ch);
        hex += h;
    }
    EXPECT_EQ(std::string(line), hex + "\n");

    Udp4Socket empty;
    EXPECT_FALSE(empty.send(GBufView(payload), "127.0.0.1", port));
}

TEST_F(SocketTest, UdpSendFailureIsLogged)
{
    Udp4Socket u;
    ASSERT_TRUE(u.initAny(0));
    sockaddr_in to{};
    ASSERT_TRUE(SetSockAddr("127.0.0.1", 9, &to));
    std::string big(70000, 'x'); // larger than any datagram
    EXPECT_FALSE(u.send(GBufView(big), to));
    // The log line gives size, port and address, then 115, the CRT number that 10040 maps to, next
    // to the host's own text for its EMSGSIZE.
    EXPECT_TRUE(logged("(70000,9,127.0.0.1) - failed in sendto (115: " + std::string(std::strerror(EMSGSIZE)) + ")"));
}

TEST_F(SocketTest, MulticastMemberships)
{
    const uint32_t lo = htonl(INADDR_LOOPBACK);
    uint32_t g1 = 0, g2 = 0, g3 = 0;
    ASSERT_TRUE(ParseIp("239.1.2.1", &g1));
    ASSERT_TRUE(ParseIp("239.1.2.2", &g2));
    ASSERT_TRUE(ParseIp("239.1.2.3", &g3));
    Udp4Socket u;
    ASSERT_TRUE(u.initAny(0));
    u.leaveMulticastGroup(g1); // no memberships: a soft report only
    EXPECT_TRUE(logged("Log at"));
    // Group g1 is joined twice, on the loopback interface and on the default one, which makes
    // three memberships for two groups.
    if (!u.joinMulticastGroup(g1, lo) || !u.joinMulticastGroup(g2, lo) || !u.joinMulticastGroup(g1, 0))
        GTEST_SKIP() << "multicast membership not available here";
    ASSERT_EQ(u.memberships().size(), 3u);
    u.leaveMulticastGroup(g3); // not a member: nothing dropped
    EXPECT_EQ(u.memberships().size(), 3u);
    // Leaving goes by group and not by interface, so 3 memberships shrink to 1 and only g2 is
    // left.
    u.leaveMulticastGroup(g1); // both memberships of g1
    ASSERT_EQ(u.memberships().size(), 1u);
    EXPECT_EQ(u.memberships()[0].imr_multiaddr.s_addr, g2);
    ASSERT_TRUE(u.joinMulticastGroup(g3, lo));
    u.leaveAllGroups();
    EXPECT_TRUE(u.memberships().empty());
    // Leaving a group with no memberships was logged above but does not count as a captured
    // report.
    EXPECT_EQ(count(), 0u);
}

} // namespace

#include "core_peeraddress.h"

namespace {

TEST_F(SocketTest, PeerAddress)
{
    NS_CORE::PeerAddress none;
    EXPECT_STREQ(none.ip(), "");
    EXPECT_EQ(none.port(), 0u);
    sockaddr_in a{};
    // The longest address text, 15 characters plus the terminator, with the highest port.
    ASSERT_TRUE(SetSockAddr("255.255.255.255", 65535, &a));
    NS_CORE::PeerAddress all(a);
    EXPECT_STREQ(all.ip(), "255.255.255.255");
    EXPECT_EQ(all.port(), 65535u);
    // 65535 reads the same in either byte order, so it cannot show a missing conversion. 34500
    // can: with its bytes swapped it would be 50310. It is also too large for a signed 16-bit
    // number.
    ASSERT_TRUE(SetSockAddr("10.1.2.3", 34500, &a));
    NS_CORE::PeerAddress p(a);
    EXPECT_STREQ(p.ip(), "10.1.2.3");
    EXPECT_EQ(p.port(), 34500u);
    EXPECT_EQ(count(), 0u);
}

} // namespace
