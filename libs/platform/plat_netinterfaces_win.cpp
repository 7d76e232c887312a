// The adapter table and the IPv4 address table over IP Helper.
#include "plat_netinterfaces.h"

// IP Helper's declarations need Winsock's, in this order.
#include "plat_socket.h"
#include <iphlpapi.h>

#include "plat_startup.h"

PLAT_LINK_STARTUP()

namespace NS_PLAT {
namespace {

std::string dotted(DWORD address)
{
    in_addr a{};
    a.s_addr = address;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof(text));
    return text;
}

} // namespace

int readAdapterTable(std::vector<AdapterRow>& rows)
{
    rows.clear();
    std::vector<unsigned char> buffer(sizeof(IP_ADAPTER_INFO));
    ULONG size = static_cast<ULONG>(buffer.size());
    DWORD rc = ::GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()), &size);
    while (rc == ERROR_BUFFER_OVERFLOW) {
        buffer.resize(size);
        rc = ::GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()), &size);
    }
    // A host without adapters has an empty table.
    if (rc == ERROR_NO_DATA) return 0;
    if (rc != NO_ERROR) return static_cast<int>(rc);
    for (const IP_ADAPTER_INFO* a = reinterpret_cast<const IP_ADAPTER_INFO*>(buffer.data()); a; a = a->Next) {
        AdapterRow row;
        row.d_name = a->AdapterName;
        row.d_description = a->Description;
        const UINT n = a->AddressLength <= MAX_ADAPTER_ADDRESS_LENGTH ? a->AddressLength : MAX_ADAPTER_ADDRESS_LENGTH;
        row.d_hardwareAddress.assign(a->Address, a->Address + n);
        for (const IP_ADDR_STRING* ip = &a->IpAddressList; ip; ip = ip->Next)
            row.d_addresses.emplace_back(ip->IpAddress.String, ip->IpMask.String);
        if (row.d_addresses.empty()) row.d_addresses.emplace_back("0.0.0.0", "0.0.0.0");
        rows.push_back(std::move(row));
    }
    return 0;
}

int readPrimaryAddresses(std::set<std::string>& primary)
{
    primary.clear();
    ULONG size = 0;
    DWORD rc = ::GetIpAddrTable(nullptr, &size, FALSE);
    if (rc == NO_ERROR) return 0;
    if (rc != ERROR_INSUFFICIENT_BUFFER) return static_cast<int>(rc);
    std::vector<unsigned char> buffer;
    do {
        buffer.resize(size);
        rc = ::GetIpAddrTable(reinterpret_cast<MIB_IPADDRTABLE*>(buffer.data()), &size, FALSE);
    } while (rc == ERROR_INSUFFICIENT_BUFFER);
    if (rc != NO_ERROR) return static_cast<int>(rc);
    const MIB_IPADDRTABLE* table = reinterpret_cast<const MIB_IPADDRTABLE*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i)
        if (table->table[i].wType & MIB_IPADDR_PRIMARY) primary.insert(dotted(table->table[i].dwAddr));
    return 0;
}

} // namespace NS_PLAT
