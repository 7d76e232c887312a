// Local control sockets and open-file identity through the layer's interface
// only, so that the same tests run against each backend (Linux, and Windows
// under wine).
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core_tempdir.h"
#include "plat_file.h"
#include "plat_localsocket.h"
#include "plat_socket.h"

using namespace NS_PLAT;

namespace {

// This test links the layer alone, without the foundation's start-up.
class SocketService : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(startSockets(nullptr), 0); }
    void TearDown() override { stopSockets(); }
};
[[maybe_unused]] ::testing::Environment* const s_socketService = ::testing::AddGlobalTestEnvironment(new SocketService);

std::string tempFolder()
{
    return coretest::makeTempDir(::testing::TempDir() + "plat_local_");
}

TEST(LocalSocket, AClientReachesTheBoundAddressAndBytesGoBothWays)
{
    const std::string dir = tempFolder();
    ASSERT_FALSE(dir.empty());
    // A folder that is not there yet is made (on Linux, private).
    const std::string address = localAddressFor(dir + "/ctl", "sock");
    std::string bound, error;
    const SOCKET listener = listenLocal(address, 4, &bound, &error);
    ASSERT_NE(listener, INVALID_SOCKET) << error;
    ASSERT_FALSE(bound.empty());
    if (k_localAddressIsPath)
        EXPECT_EQ(bound, address);
    else
        EXPECT_NE(bound, address) << "port 0 is replaced by the port the system chose";

    const SOCKET client = connectLocal(bound, &error);
    ASSERT_NE(client, INVALID_SOCKET) << error;
    const SOCKET served = acceptSocket(listener, nullptr, nullptr);
    ASSERT_NE(served, INVALID_SOCKET);
    EXPECT_FALSE(isSocketInherited(listener));
    EXPECT_FALSE(isSocketInherited(client));
    ASSERT_EQ(sendSocket(client, "ping\n", 5, 0), 5);
    char buf[16] = {};
    ASSERT_EQ(recvSocket(served, buf, sizeof buf, 0), 5);
    EXPECT_EQ(std::string(buf, 5), "ping\n");
    ASSERT_EQ(sendSocket(served, "ok\n", 3, 0), 3);
    ASSERT_EQ(recvSocket(client, buf, sizeof buf, 0), 3);
    EXPECT_EQ(std::string(buf, 3), "ok\n");
    closesocket(served);
    closesocket(client);
    closesocket(listener);

    // Nobody listens there any more.
    EXPECT_EQ(connectLocal(bound, &error), INVALID_SOCKET);
    EXPECT_FALSE(error.empty());
}

TEST(LocalSocket, AddressesOutsideTheLocalFormAreRefused)
{
    const std::string dir = tempFolder();
    ASSERT_FALSE(dir.empty());
    // Each is refused with a reason that names it.
    const std::vector<std::string> bad =
        k_localAddressIsPath
            ? std::vector<std::string>{"", dir + "/" + std::string(200, 'x')}
            : std::vector<std::string>{
                  "", "34600", "10.0.0.1:34600", "example.invalid:1", "127.0.0.1:65536", "127.0.0.1:-1", "127.0.0.1:"};
    for (const std::string& address : bad) {
        std::string bound, error;
        EXPECT_EQ(listenLocal(address, 4, &bound, &error), INVALID_SOCKET) << address;
        EXPECT_NE(error.find(address), std::string::npos) << error;
        EXPECT_TRUE(bound.empty());
        error.clear();
        EXPECT_EQ(connectLocal(address, &error), INVALID_SOCKET) << address;
        EXPECT_FALSE(error.empty());
    }
}

TEST(LocalSocket, OnLinuxTheFolderMustBeTheUsersOwnAndClosed)
{
    if (!k_localAddressIsPath) GTEST_SKIP() << "a loopback port has no folder";
    const std::string dir = tempFolder();
    ASSERT_FALSE(dir.empty());
    const std::string open = dir + "/open";
    ASSERT_EQ(makeFolder(open.c_str(), 0700), 0);
    // Opened after it was made, so that the process's umask does not decide.
    ASSERT_EQ(std::system(("chmod 0755 '" + open + "'").c_str()), 0);
    std::string bound, error;
    EXPECT_EQ(listenLocal(open + "/sock", 4, &bound, &error), INVALID_SOCKET);
    EXPECT_NE(error.find("mode 0700"), std::string::npos) << error;
    EXPECT_FALSE(pathExists((open + "/sock").c_str()));
}

TEST(SameFile, TrueUntilTheFileAtThePathIsRemovedOrReplaced)
{
    const std::string dir = tempFolder();
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/journal.txt";
    const int fd = openFile(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(sameFile(fd, path.c_str()));
    EXPECT_FALSE(sameFile(fd, (dir + "/other.txt").c_str()));
    // Another file moved onto the path: on Windows the move is refused while
    // the file is open, so the open one stays the one at the path.
    const std::string other = dir + "/other.txt";
    const int ofd = openFile(other.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(ofd, 0);
    closeFile(ofd);
    const bool moved = moveFile(other.c_str(), path.c_str()) == 0;
    EXPECT_EQ(moved, !k_openFilesStayInPlace);
    EXPECT_EQ(sameFile(fd, path.c_str()), !moved);
    if (moved) {
        ASSERT_EQ(removeFile(path.c_str()), 0);
        EXPECT_FALSE(sameFile(fd, path.c_str()));
    }
    closeFile(fd);
}

} // namespace
