// The choice of the host's address, the interface list's order and texts, and
// the host's own tables, on both systems. The Linux backend's reading of a
// real adapter with a secondary address is utl_inetinterfaces_linux_test.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "plat_socket.h"
#include "utl_inetinterfaces.h"

using NS_UTL::InetInterfaces;
using Row = NS_PLAT::AdapterRow;

namespace {

// The description is derived from the name, so tests can predict it. Without hardware bytes the
// adapter ends up with an empty MAC text.
Row row(const std::string& name, std::vector<std::pair<std::string, std::string>> addresses,
        std::vector<uint8_t> hw = {})
{
    Row r;
    r.d_name = name;
    r.d_description = name + " adapter";
    r.d_hardwareAddress = std::move(hw);
    r.d_addresses = std::move(addresses);
    return r;
}

// Stands for an adapter that is present but has no address assigned.
const std::pair<std::string, std::string> k_none{"0.0.0.0", "0.0.0.0"};

TEST(InetInterfaces, LocalIpChoice)
{
    struct Case {
        const char* what;
        InetInterfaces::AdapterTable table;
        std::set<std::string> primary;
        std::string expected;
    };
    const Case cases[] = {
        {"loopback, disconnected, routable",
         {row("lo", {{"127.0.0.1", "255.0.0.0"}}), row("eth0", {k_none}),
          row("eth1", {{"192.168.7.9", "255.255.255.0"}})},
         {"127.0.0.1", "192.168.7.9"},
         "192.168.7.9"},
        {"only a disconnected adapter", {row("eth0", {k_none})}, {}, "0.0.0.0"},
        {"no adapters", {}, {}, ""},
        {"only loopback", {row("lo", {{"127.0.0.1", "255.0.0.0"}})}, {"127.0.0.1"}, ""},
        {"the first routable one wins",
         {row("eth0", {{"10.0.0.5", "255.0.0.0"}}), row("eth1", {{"192.168.7.9", "255.255.255.0"}})},
         {"10.0.0.5", "192.168.7.9"},
         "10.0.0.5"},
        {"an adapter without addresses is a fallback", {row("tun0", {}), row("eth0", {k_none})}, {}, ""},
        {"second address marked primary",
         {row("eth0", {{"10.0.0.1", "255.0.0.0"}, {"10.0.0.2", "255.0.0.0"}})},
         {"10.0.0.2"},
         "10.0.0.2"},
        {"neither marked primary: the last",
         {row("eth0", {{"10.0.0.1", "255.0.0.0"}, {"10.0.0.2", "255.0.0.0"}, {"10.0.0.3", "255.0.0.0"}})},
         {},
         "10.0.0.3"},
    };
    for (const Case& c : cases) {
        InetInterfaces list(c.table, c.primary);
        EXPECT_EQ(list.localIp(), c.expected) << c.what;
        EXPECT_EQ(list.interfaces().size(), c.table.size()) << c.what;
        for (const auto& i : list.interfaces()) EXPECT_TRUE(i.d_valid);
    }
}

TEST(InetInterfaces, AddressOrderMacAndDeviceName)
{
    InetInterfaces::AdapterTable table = {
        row("eth0", {{"10.0.0.1", "255.0.0.0"}, {"10.0.0.2", "255.255.0.0"}, {"10.0.0.3", "255.0.0.0"}},
            {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}),
        row("eth1", {{"10.1.0.1", "255.0.0.0"}, {"10.1.0.2", "255.0.0.0"}})};
    InetInterfaces list(table, {"10.0.0.2"});
    const auto& i = list.interfaces().at(0);
    EXPECT_EQ(i.d_description, "eth0 adapter");
    EXPECT_EQ(i.d_macAddress, "00-1A-2B-3C-4D-5E");
    EXPECT_EQ(i.d_deviceName, "\\Device\\NPF_eth0");
    ASSERT_EQ(i.d_addresses.size(), 3u);
    EXPECT_EQ(i.d_addresses[0].toString(), "10.0.0.2");
    EXPECT_EQ(i.d_addresses[0].d_mask, htonl(0xFFFF0000u));
    EXPECT_EQ(i.d_addresses[1].toString(), "10.0.0.1");
    EXPECT_EQ(i.d_addresses[2].toString(), "10.0.0.3");
    const auto& j = list.interfaces().at(1);
    EXPECT_EQ(j.d_macAddress, "");
    EXPECT_EQ(j.firstAddress().toString(), "10.1.0.2"); // none primary: the last first
    EXPECT_EQ(j.d_addresses[1].toString(), "10.1.0.1");
    EXPECT_EQ(list.findLocalInterface(), &i);

    // load() appends.
    list.load(table, {});
    EXPECT_EQ(list.interfaces().size(), 4u);
}

TEST(InetInterfaces, InterfaceAndAddressBasics)
{
    // An interface made from a text uses it as description and device name alike. It is not valid
    // and has no addresses, so asking for the first one throws.
    InetInterfaces::Interface i("text");
    EXPECT_EQ(i.d_description, "text");
    EXPECT_EQ(i.d_deviceName, "text");
    EXPECT_EQ(i.d_macAddress, "");
    EXPECT_FALSE(i.d_valid);
    EXPECT_THROW(i.firstAddress(), std::out_of_range);
    InetInterfaces::Address a("127.0.0.1", "255.0.0.0");
    EXPECT_TRUE(a.isLoopback());
    EXPECT_FALSE(InetInterfaces::Address("127.0.0.2", "255.0.0.0").isLoopback());
    // Text that is no address turns into all ones, so it cannot be told apart from a real
    // 255.255.255.255.
    InetInterfaces::Address bad("nonsense", "300.0.0.0");
    EXPECT_EQ(bad.d_address, 0xFFFFFFFFu);
    EXPECT_EQ(bad.d_mask, 0xFFFFFFFFu);
    EXPECT_EQ(bad.toString(), "255.255.255.255");
}

TEST(InetInterfaces, HostTablesAreReadable)
{
    InetInterfaces list;
    // At least the loopback adapter on Linux; on Windows, whose adapter table
    // lists no loopback, the host's network adapter.
    ASSERT_FALSE(list.interfaces().empty());
    std::set<std::string> primary = InetInterfaces::primaryAddresses();
    for (const auto& i : list.interfaces()) {
        EXPECT_FALSE(i.d_addresses.empty());
        EXPECT_EQ(i.d_deviceName.rfind("\\Device\\NPF_", 0), 0u);
    }
    std::string ip = InetInterfaces::getLocalIp();
    if (!ip.empty() && ip != "0.0.0.0") {
        EXPECT_TRUE(primary.count(ip)) << ip;
    }
}

} // namespace
