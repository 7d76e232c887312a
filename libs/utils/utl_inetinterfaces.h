#pragma once
// InetInterfaces: the host's network adapters with their hardware address, a
// packet-capture device name and their IPv4 addresses, and the choice of the
// host's own IPv4 address that goes into every hello.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "plat_netinterfaces.h"

namespace NS_UTL {

class InetInterfaces {
public:
    struct Address {
        uint32_t d_address = 0; // network order
        uint32_t d_mask = 0;    // network order

        Address() = default;
        Address(uint32_t address, uint32_t mask) : d_address(address), d_mask(mask) {}
        // Each text through the dotted-address parser; an unparsable text
        // gives the all-ones value.
        Address(const std::string& address, const std::string& mask);

        std::string toString() const;
        bool isLoopback() const;
    };

    struct Interface {
        std::string d_description;
        std::string d_macAddress; // "00-1A-2B-3C-4D-5E", empty without a hardware address
        std::string d_deviceName; // "\Device\NPF_<adapter name>"
        bool d_valid = false;
        std::vector<Address> d_addresses; // the primary address first

        Interface() = default;
        explicit Interface(const std::string& text);

        // Throws std::out_of_range for an interface without addresses.
        const Address& firstAddress() const;
    };

    using AdapterTable = std::vector<NS_PLAT::AdapterRow>;

    // An empty list, then load().
    InetInterfaces();
    // A list built from the given tables instead of the system's.
    InetInterfaces(const AdapterTable& adapters, const std::set<std::string>& primary);

    // Appends one interface per adapter of the system (the list is not cleared).
    void load();
    // The same from given tables.
    void load(const AdapterTable& adapters, const std::set<std::string>& primary);

    // The dotted texts of the host's primary IPv4 addresses.
    static std::set<std::string> primaryAddresses();

    // The host's own IPv4 address as dotted text, or "" (a list of its own is
    // read for each call).
    static std::string getLocalIp();

    // The interface the local address is taken from, or null: the first one
    // whose first address is neither loopback nor 0; else the first without
    // addresses or with address 0.
    const Interface* findLocalInterface() const;
    // The dotted text of that interface's first address, "" when there is none.
    std::string localIp() const;

    const std::vector<Interface>& interfaces() const { return d_interfaces; }

private:
    std::vector<Interface> d_interfaces;
};

} // namespace NS_UTL
