// The Linux backend on a real adapter: in a private network namespace of a
// child process, a dummy adapter with a primary and a secondary address (the
// kernel's secondary flag, read through netlink). Linux only: Windows has no
// network of a process's own, and its IP Helper tables are read by the
// portable cases of utl_inetinterfaces_test.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "utl_inetinterfaces.h"

using NS_UTL::InetInterfaces;

namespace {

const char* findIp()
{
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (::access(p, X_OK) == 0) return p;
    return nullptr;
}

// In a private network namespace of a child process: an adapter with
// 10.9.0.1/24 and a second address in the same subnet (which the kernel marks
// secondary). Nothing is ever sent to these addresses.
TEST(InetInterfaces, DummyAdapterInPrivateNamespace)
{
    const char* ip = findIp();
    if (!ip) GTEST_SKIP() << "no ip command";
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
        std::string p(ip);
        auto run = [](const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; };
        // A dummy adapter, or where that driver is missing one end of a veth pair.
        if (!run(p + " link add pwdummy0 type dummy") && !run(p + " link add pwdummy0 type veth peer name pwpeer0"))
            ::_exit(78);
        for (const std::string& cmd : {p + " link set lo up", p + " addr add 10.9.0.1/24 dev pwdummy0",
                                       p + " addr add 10.9.0.2/24 dev pwdummy0", p + " link set pwdummy0 up"}) {
            if (!run(cmd)) ::_exit(78);
        }
        int rc = 0;
        if (InetInterfaces::getLocalIp() != "10.9.0.1") rc |= 1;
        std::set<std::string> primary = InetInterfaces::primaryAddresses();
        if (!primary.count("10.9.0.1") || primary.count("10.9.0.2") || !primary.count("127.0.0.1")) rc |= 2;
        InetInterfaces list;
        const InetInterfaces::Interface* dummy = nullptr;
        for (const auto& i : list.interfaces())
            if (i.d_deviceName == "\\Device\\NPF_pwdummy0") dummy = &i;
        if (!dummy) {
            rc |= 4;
        } else {
            if (dummy->d_addresses.size() != 2 || dummy->d_addresses[0].toString() != "10.9.0.1" ||
                dummy->d_addresses[1].toString() != "10.9.0.2")
                rc |= 8;
            if (dummy->d_addresses.size() > 0 && dummy->d_addresses[0].d_mask != htonl(0xFFFFFF00u)) rc |= 16;
            if (dummy->d_macAddress.size() != 17) rc |= 32;
        }
        if (list.findLocalInterface() != dummy) rc |= 64;
        ::_exit(rc);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "network namespaces not available";
    if (WEXITSTATUS(status) == 78) GTEST_SKIP() << "cannot configure a dummy adapter";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
