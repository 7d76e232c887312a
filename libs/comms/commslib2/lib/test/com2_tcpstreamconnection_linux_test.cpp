// TCP stream on Linux: a peer that vanishes while the stream writes raises no
// SIGPIPE, even with the signal's default action (which ends the process).

#include <signal.h>

#include <regex>
#include <string>

#include "com2_tcpstreamconnection.h"
#include "com2_testsupport.h"
#include "plat_socket.h"

namespace {

using c2test::RecordingOwner;
using NS_COM2::TcpStreamConnection;

class TcpStreamLinux : public c2test::StreamTest {};

TEST_F(TcpStreamLinux, PeerVanishingMidWriteRaisesNoSigpipe)
{
    // Without the ignored SIGPIPE of start-up, a send without MSG_NOSIGNAL
    // would end this process.
    struct sigaction dfl {
    }, old{};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, &old);
    RecordingOwner owner;
    const c2test::LoopbackPair pair;
    TcpStreamConnection stream(&owner, NS_CORE::SmartSocket(pair.accepted), pair.acceptedPeer);
    const std::string chunk(256 * 1024, 'w');
    for (int i = 0; i < 32; ++i) stream.send(c2test::bytes(chunk));
    ASSERT_TRUE(runUntil([&] { return stream.bytesSent() > 0; }));
    // The peer goes with a reset.
    linger l{1, 0};
    NS_PLAT::setSocketOption(pair.connecting, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    NS_PLAT::closesocket(pair.connecting);
    ASSERT_TRUE(runUntil([&] { return !owner.downs.empty(); }));
    ::sigaction(SIGPIPE, &old, nullptr);
    ASSERT_EQ(owner.downs.size(), 1u);
    EXPECT_EQ(owner.downs[0].status, 900u);
    EXPECT_TRUE(std::regex_match(owner.downs[0].reason, std::regex("write error [0-9]+"))) << owner.downs[0].reason;
    EXPECT_EQ(stream.queuedBytes(), 0);
    EXPECT_TRUE(stream.isConsistent());
}

} // namespace
