#include "utl_inetinterfaces.h"

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "core_assert.h"
#include "core_v2masterlogger.h"
#include "plat_socket.h"

namespace NS_UTL {

InetInterfaces::Address::Address(const std::string& address, const std::string& mask)
    : d_address(::inet_addr(address.c_str())), d_mask(::inet_addr(mask.c_str()))
{}

std::string InetInterfaces::Address::toString() const
{
    in_addr a{};
    a.s_addr = d_address;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof(text));
    return text;
}

bool InetInterfaces::Address::isLoopback() const
{
    return d_address == htonl(INADDR_LOOPBACK);
}

InetInterfaces::Interface::Interface(const std::string& text) : d_description(text), d_deviceName(text) {}

const InetInterfaces::Address& InetInterfaces::Interface::firstAddress() const
{
    return d_addresses.at(0);
}

InetInterfaces::InetInterfaces()
{
    load();
}

InetInterfaces::InetInterfaces(const AdapterTable& adapters, const std::set<std::string>& primary)
{
    load(adapters, primary);
}

std::set<std::string> InetInterfaces::primaryAddresses()
{
    std::set<std::string> primary;
    int rc = NS_PLAT::readPrimaryAddresses(primary);
    // A failed read gives an empty set, not an error: load still lists the adapters, but with no
    // address known as primary.
    if (!CHECKF(rc == 0, "error=%d", rc)) return std::set<std::string>();
    return primary;
}

void InetInterfaces::load()
{
    std::set<std::string> primary = primaryAddresses();
    AdapterTable adapters;
    int rc = NS_PLAT::readAdapterTable(adapters);
    // Both error returns leave the list as it was before the call.
    if (rc == ENOMEM) {
        LOG(NS_CORE::WARN, "error allocating memory needed to call GetAdaptersinfo");
        return;
    }
    if (rc != 0) {
        LOGF(NS_CORE::WARN, "failed with error: %d", rc);
        return;
    }
    load(adapters, primary);
}

void InetInterfaces::load(const AdapterTable& adapters, const std::set<std::string>& primary)
{
    for (const NS_PLAT::AdapterRow& adapter : adapters) {
        Interface i;
        i.d_description = adapter.d_description;
        // Two hex digits, a dash and the terminator: the byte 0x1A gives "1A-", or "1A" at the
        // end.
        char pair[4];
        for (size_t b = 0; b < adapter.d_hardwareAddress.size(); ++b) {
            bool last = b + 1 == adapter.d_hardwareAddress.size();
            std::snprintf(pair, sizeof(pair), last ? "%.2X" : "%.2X-", adapter.d_hardwareAddress[b]);
            i.d_macAddress += pair;
        }
        const auto& list = adapter.d_addresses;
        if (!list.empty()) {
            // Without a primary match the last address is moved to the front: A, B, C becomes C,
            // A, B. With B primary it becomes B, A, C; the others keep their order.
            size_t first = list.size() - 1;
            for (size_t k = 0; k < list.size(); ++k) {
                if (primary.count(list[k].first)) {
                    first = k;
                    break;
                }
            }
            i.d_addresses.emplace_back(list[first].first, list[first].second);
            for (size_t k = 0; k < list.size(); ++k)
                if (k != first) i.d_addresses.emplace_back(list[k].first, list[k].second);
        }
        i.d_deviceName = "\\Device\\NPF_" + adapter.d_name;
        i.d_valid = true;
        d_interfaces.push_back(std::move(i));
    }
}

const InetInterfaces::Interface* InetInterfaces::findLocalInterface() const
{
    const Interface* fallback = nullptr;
    for (const Interface& i : d_interfaces) {
        if (i.d_addresses.empty()) {
            if (!fallback) fallback = &i;
            continue;
        }
        const Address& a = i.d_addresses.front();
        // Loopback is not even a fallback, so a host with nothing else gives null.
        if (a.isLoopback()) continue;
        if (a.d_address != 0) return &i;
        if (!fallback) fallback = &i;
    }
    return fallback;
}

std::string InetInterfaces::localIp() const
{
    const Interface* i = findLocalInterface();
    if (!i || i->d_addresses.empty()) return std::string();
    return i->d_addresses.front().toString();
}

std::string InetInterfaces::getLocalIp()
{
    return InetInterfaces().localIp();
}

} // namespace NS_UTL
