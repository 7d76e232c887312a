#pragma once
// The host's network adapters and their IPv4 addresses, in the shape of an
// adapter table: one row per adapter in the system's order, each with its
// hardware address and its IPv4 addresses (dotted texts) in the system's order,
// and the set of primary addresses (those the kernel does not mark secondary).

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace NS_PLAT {

struct AdapterRow {
    std::string d_name;
    std::string d_description;
    std::vector<uint8_t> d_hardwareAddress;
    // Address and mask texts. An adapter without an IPv4 address has one entry
    // {"0.0.0.0", "0.0.0.0"}.
    std::vector<std::pair<std::string, std::string>> d_addresses;
};

// Fills rows (cleared first). 0 on success, else the error of the failure
// (errno on Linux, the IP Helper result on Windows).
int readAdapterTable(std::vector<AdapterRow>& rows);

// Fills primary (cleared first) with the dotted texts of the host's primary
// IPv4 addresses. 0 on success, else the error of the failure.
int readPrimaryAddresses(std::set<std::string>& primary);

} // namespace NS_PLAT
