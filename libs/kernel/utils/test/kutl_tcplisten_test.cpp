// The TCP listener: back-off while the port is taken (hand-driven clock) and
// accepting through the real loop on loopback.

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kutl_testsupport.h"
#include "plat_socket.h"

using kerntest::countLines;
using kerntest::FakeClock;
using kerntest::hasLine;
using kerntest::reports;
using kutltest::connectTo;
using kutltest::holdPort;
using kutltest::ListenTest;
using kutltest::Owner;
using kutltest::portOf;
using kutltest::waitWritable;
using NS_KERN::SOCKET;

// Exercises the listener in two ways: retries of a taken port run on the fake clock, while
// accepting runs the kernel's real loop against loopback clients. Accepted sockets go to an Owner,
// which records them and stops the loop once stopAt have arrived, so runFor returning true means
// the expected connections came in time. Owner is declared before the listener in these tests, so
// the listener, which holds a pointer to it, is destroyed first.
TEST_F(ListenTest, TakenPortIsRetriedOnTheBackoffScheduleUntilItFrees)
{
    FakeClock::install();
    SOCKET holder = holdPort(INADDR_ANY, 0);
    ASSERT_NE(holder, INVALID_SOCKET);
    const uint16_t port = portOf(holder);
    Owner owner;
    NS_KUTL::TcpListen listener(&owner);
    EXPECT_TRUE(std::regex_match(listener.retryTimer().className(), std::regex("kutl_tcplisten:[0-9]+")));
    listener.listen(port, 0);
    EXPECT_FALSE(listener.isListening());
    // The failed listen has already armed the first delay, so the list starts with one entry and
    // the loop adds one for each of retries 1 to 7.
    std::vector<uint32_t> delays{listener.retryTimer().handle().interval()};
    const std::string failed = "^\\[CRIT\\] KUTL::TcpListen::listenImpl\\(" + std::to_string(port) +
                               ",0\\.0\\.0\\.0\\) - failed binding socket$";
    for (uint32_t retry = 1; retry <= 8; ++retry) {
        // The port is freed just before the last delay runs out, so retry 8 is the first bind that
        // can succeed.
        if (retry == 8) {
            NS_PLAT::closesocket(holder);
            holder = INVALID_SOCKET;
        }
        const uint32_t delay = listener.retryTimer().handle().interval();
        // Stopping one millisecond short shows that the retry does not come early; the next single
        // millisecond must trigger it.
        FakeClock::advance(delay - 1);
        queue().runAllTimers();
        ASSERT_EQ(listener.retryCount(), retry - 1);
        FakeClock::advance(1);
        queue().runAllTimers();
        ASSERT_EQ(listener.retryCount(), retry);
        if (retry < 8) delays.push_back(listener.retryTimer().handle().interval());
    }
    EXPECT_EQ(delays, (std::vector<uint32_t>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000}));
    // Eight failures are the initial listen plus retries 1 to 7.
    EXPECT_EQ(countLines(failed), 8);
    EXPECT_TRUE(listener.isListening());
    EXPECT_FALSE(listener.retryTimer().isActive());
    EXPECT_TRUE(
        hasLine("^\\[NORM\\] KUTL::TcpListen::retry\\(1\\) - port=" + std::to_string(port) + ", ip=0\\.0\\.0\\.0$"));
    EXPECT_EQ(countLines("^\\[INFO\\] KUTL::TcpListen::retry - success listening on port " + std::to_string(port) +
                         " \\(0\\.0\\.0\\.0\\) after 8 retries$"),
              1);
    EXPECT_TRUE(reports().empty());
}

TEST_F(ListenTest, ListenTwiceIsReportedAndTheFirstSocketStays)
{
    // No owner is needed, as no client connects here.
    NS_KUTL::TcpListen listener(nullptr);
    listener.listen(0, htonl(INADDR_LOOPBACK));
    ASSERT_TRUE(listener.isListening());
    const SOCKET first = listener.socket();
    listener.listen(0, htonl(INADDR_LOOPBACK));
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0].file, "kutl_tcplisten");
    EXPECT_EQ(listener.socket(), first);
    EXPECT_TRUE(NS_PLAT::isSocketNonBlocking(first));
}

TEST_F(ListenTest, ClientAddressAndPortReachTheOwner)
{
    Owner owner;
    NS_KUTL::TcpListen listener(&owner);
    listener.listen(0, htonl(INADDR_LOOPBACK));
    ASSERT_TRUE(listener.isListening());
    // A blocking connect completes against the listen queue, before the loop has run or accepted
    // anything.
    const SOCKET client = connectTo(static_cast<uint16_t>(listener.boundPort()), false);
    ASSERT_NE(client, INVALID_SOCKET);
    ASSERT_TRUE(runFor(10000));
    ASSERT_EQ(owner.got.size(), 1u);
    // The length is that of a sockaddr_in, 16 bytes.
    EXPECT_EQ(owner.got[0].length, 16);
    EXPECT_EQ(owner.got[0].peer.sin_family, AF_INET);
    EXPECT_EQ(owner.got[0].peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(ntohs(owner.got[0].peer.sin_port), portOf(client));
    NS_PLAT::closesocket(client);
}

TEST_F(ListenTest, FiftySimultaneousConnectsAreAllDelivered)
{
    Owner owner;
    owner.stopAt = 50;
    NS_KUTL::TcpListen listener(&owner);
    listener.listen(0, htonl(INADDR_LOOPBACK));
    ASSERT_TRUE(listener.isListening());
    std::vector<SOCKET> clients;
    for (int i = 0; i < 50; ++i) {
        // The connects are non-blocking because the loop that empties the accept queue is not
        // running yet; a blocking one could hang this thread once the queue is full.
        clients.push_back(connectTo(static_cast<uint16_t>(listener.boundPort()), true));
        ASSERT_NE(clients.back(), INVALID_SOCKET);
    }
    // Each client speaks first, as the link's peer does; a client whose final
    // handshake segment met a full accept queue is then completed by the data.
    std::thread speakers([&] {
        // This runs on a second thread because some clients turn writable only while the main
        // thread's loop is accepting.
        for (SOCKET c : clients) {
            waitWritable(c, 20000);
            (void)!NS_PLAT::sendSocket(c, "x", 1, 0);
        }
    });
    EXPECT_TRUE(runFor(60000));
    // The thread uses the client sockets and the vector by reference, so it must end before they
    // are closed.
    speakers.join();
    EXPECT_EQ(owner.got.size(), 50u);
    for (SOCKET c : clients) NS_PLAT::closesocket(c);
}

TEST_F(ListenTest, ResetBeforeAcceptNeverBlocksAndIsSilent)
{
    Owner owner;
    NS_KUTL::TcpListen listener(&owner);
    listener.listen(0, htonl(INADDR_LOOPBACK));
    ASSERT_TRUE(listener.isListening());
    // Nothing pending: the accept finds nothing and says nothing.
    listener.handleDescriptor(listener.socket(), NS_KERN::READ_DESCRIPTOR);
    const SOCKET rst = connectTo(static_cast<uint16_t>(listener.boundPort()), false);
    ASSERT_NE(rst, INVALID_SOCKET);
    // Linger switched on with a time of zero makes the close send a reset instead of an orderly
    // end of stream.
    linger l{1, 0};
    NS_PLAT::setSocketOption(rst, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    NS_PLAT::closesocket(rst);
    const SOCKET good = connectTo(static_cast<uint16_t>(listener.boundPort()), false);
    // With 2 the loop ends early only if both connections are handed over; otherwise it runs the
    // full 2000 ms, which is why the result of runFor is not checked.
    owner.stopAt = 2;
    runFor(2000);
    // The reset connection may or may not be handed over; the good one always is.
    EXPECT_GE(owner.got.size(), 1u);
    EXPECT_EQ(countLines("error accepting"), 0) << pwtest::allLines();
    EXPECT_TRUE(reports().empty());
    NS_PLAT::closesocket(good);
}

TEST_F(ListenTest, SocketHandedToAThrowingOwnerIsClosed)
{
    Owner owner;
    owner.throwing = true;
    NS_KUTL::TcpListen listener(&owner);
    listener.listen(0, htonl(INADDR_LOOPBACK));
    const SOCKET client = connectTo(static_cast<uint16_t>(listener.boundPort()), false);
    ASSERT_NE(client, INVALID_SOCKET);
    // The owner throws before recording the socket, so its destructor will not close it. The
    // client can see the end of the stream only if the listener closes the socket itself.
    EXPECT_TRUE(runUntilClosedByServer(client, 10000));
    // The message names port 0, the port passed to listen, not the one the system picked.
    EXPECT_TRUE(hasLine("^\\[CRIT\\] KUTL::TcpListen::handleDescriptor - owner failed taking socket [0-9]+ on port 0: "
                        "cannot adopt$"));
    NS_PLAT::closesocket(client);
}

TEST_F(ListenTest, WithoutOwnerTheSocketIsReportedAndClosed)
{
    NS_KUTL::TcpListen listener(nullptr);
    listener.listen(0, htonl(INADDR_LOOPBACK));
    const SOCKET client = connectTo(static_cast<uint16_t>(listener.boundPort()), false);
    ASSERT_NE(client, INVALID_SOCKET);
    EXPECT_TRUE(runUntilClosedByServer(client, 10000));
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0].file, "kutl_tcplisten");
    NS_PLAT::closesocket(client);
}

TEST_F(ListenTest, ReadinessForAnotherSocketOrTypeIsRefused)
{
    NS_KUTL::TcpListen listener(nullptr);
    listener.listen(0, htonl(INADDR_LOOPBACK));
    // The handler is called directly, without the loop: first with a descriptor that is not the
    // listener's, then with its own socket but the wrong readiness type. Each call must add one
    // report.
    listener.handleDescriptor(listener.socket() + 100, NS_KERN::READ_DESCRIPTOR);
    listener.handleDescriptor(listener.socket(), NS_KERN::WRITE_DESCRIPTOR);
    EXPECT_EQ(reports().size(), 2u);
}
