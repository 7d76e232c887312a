#include "plat_netinterfaces.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "plat_startup.h"

PLAT_LINK_STARTUP()

namespace NS_PLAT {
namespace {

std::string dotted(const in_addr& a)
{
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof(text));
    return text;
}

// getifaddrs names an address with a label ("eth0:1") after its label; the
// adapter is the part before the colon.
std::string adapterName(const char* name)
{
    std::string s(name ? name : "");
    size_t colon = s.find(':');
    return colon == std::string::npos ? s : s.substr(0, colon);
}

// Finds the row by name or appends one, which keeps the order of first appearance. The reference
// holds only until the next call, since a new row may move the vector's storage.
AdapterRow& rowFor(std::vector<AdapterRow>& rows, const std::string& name)
{
    for (AdapterRow& r : rows)
        if (r.d_name == name) return r;
    rows.emplace_back();
    rows.back().d_name = name;
    rows.back().d_description = name;
    return rows.back();
}

// Closes the descriptor on every way out of readPrimaryAddresses, which has many returns.
struct NetlinkSocket {
    int fd = -1;
    ~NetlinkSocket()
    {
        if (fd >= 0) ::close(fd);
    }
};

} // namespace

int readAdapterTable(std::vector<AdapterRow>& rows)
{
    rows.clear();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return errno ? errno : EIO;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_name) continue;
        // The row is made before the address is looked at, so an adapter without any address still
        // appears.
        AdapterRow& row = rowFor(rows, adapterName(i->ifa_name));
        if (!i->ifa_addr) continue;
        if (i->ifa_addr->sa_family == AF_PACKET) {
            const sockaddr_ll* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
            // A hardware address can be longer than sll_addr, so the count is held to the array's
            // size; Ethernet gives six bytes.
            size_t n = ll->sll_halen <= sizeof(ll->sll_addr) ? ll->sll_halen : sizeof(ll->sll_addr);
            row.d_hardwareAddress.assign(ll->sll_addr, ll->sll_addr + n);
        } else if (i->ifa_addr->sa_family == AF_INET) {
            const in_addr& a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
            in_addr mask{};
            if (i->ifa_netmask) mask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr;
            row.d_addresses.emplace_back(dotted(a), dotted(mask));
        }
    }
    ::freeifaddrs(list);
    // Done after the whole list, because an adapter's IPv4 entry may come after its other entries.
    for (AdapterRow& r : rows)
        if (r.d_addresses.empty()) r.d_addresses.emplace_back("0.0.0.0", "0.0.0.0");
    return 0;
}

int readPrimaryAddresses(std::set<std::string>& primary)
{
    primary.clear();
    NetlinkSocket s;
    s.fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (s.fd < 0) return errno;

    struct {
        nlmsghdr header;
        ifaddrmsg body;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    request.header.nlmsg_type = RTM_GETADDR;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.body.ifa_family = AF_INET;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(s.fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0)
        return errno;

    alignas(nlmsghdr) char buf[16384];
    for (;;) {
        ssize_t n = ::recv(s.fd, buf, sizeof(buf), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        int len = static_cast<int>(n);
        for (nlmsghdr* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_type == NLMSG_DONE) return 0;
            if (h->nlmsg_type == NLMSG_ERROR) {
                const nlmsgerr* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                return e->error ? -e->error : 0;
            }
            if (h->nlmsg_type != RTM_NEWADDR) continue;
            const ifaddrmsg* msg = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
            if (msg->ifa_family != AF_INET) continue;
            uint32_t flags = msg->ifa_flags;
            const in_addr* local = nullptr;
            const in_addr* address = nullptr;
            int attrLen = static_cast<int>(IFA_PAYLOAD(h));
            for (const rtattr* a = IFA_RTA(msg); RTA_OK(a, attrLen); a = RTA_NEXT(a, attrLen)) {
                if (a->rta_type == IFA_FLAGS && RTA_PAYLOAD(a) >= sizeof(uint32_t))
                    std::memcpy(&flags, RTA_DATA(a), sizeof(uint32_t));
                else if (a->rta_type == IFA_LOCAL && RTA_PAYLOAD(a) >= sizeof(in_addr))
                    local = static_cast<const in_addr*>(RTA_DATA(a));
                else if (a->rta_type == IFA_ADDRESS && RTA_PAYLOAD(a) >= sizeof(in_addr))
                    address = static_cast<const in_addr*>(RTA_DATA(a));
            }
            const in_addr* chosen = local ? local : address;
            if (chosen && !(flags & IFA_F_SECONDARY)) primary.insert(dotted(*chosen));
        }
    }
}

} // namespace NS_PLAT
