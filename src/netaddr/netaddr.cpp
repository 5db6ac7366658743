// Address discovery through a netlink address dump and interface flags, a connected UDP
// socket for the primary address, and the reachable host.
#include "netaddr/netaddr.hpp"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>

#include "sys/fd.hpp"

namespace netaddr {
namespace {

// Any publicly routable address does: connecting a datagram socket only picks the route.
constexpr char probeAddress[] = "8.8.8.8";
constexpr std::uint16_t probePort = 80;

std::string dotted(const std::uint8_t* b) {
    return std::to_string(b[0]) + '.' + std::to_string(b[1]) + '.' + std::to_string(b[2]) + '.' + std::to_string(b[3]);
}

bool isMapped(const std::vector<std::uint8_t>& ip) {
    static constexpr std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return ip.size() == 16 && std::memcmp(ip.data(), prefix, sizeof prefix) == 0;
}

bool isLoopback(const std::vector<std::uint8_t>& ip) {
    if (ip.size() == 4) return ip[0] == 127;
    if (isMapped(ip)) return ip[12] == 127;
    static constexpr std::uint8_t v6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return ip.size() == 16 && std::memcmp(ip.data(), v6Loopback, 16) == 0;
}

// The sockets one thread uses to ask the kernel, opened on first use and kept: opening a
// netlink socket costs as much as the question itself. Nothing the kernel answers is kept.
struct KernelSockets {
    sys::Fd route;  // netlink, for the address dump
    sys::Fd inet;   // datagram socket, for the interface flag queries
    std::uint32_t sequence = 0;
    void reset() {
        route.reset();
        inet.reset();
    }
    bool open() {
        if (route.valid() && inet.valid()) return true;
        route.reset(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
        inet.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        if (!route.valid() || !inet.valid() ||
            ::bind(route.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            reset();
            return false;
        }
        return true;
    }
};

struct RawAddress {
    unsigned index;
    std::vector<std::uint8_t> ip;
    std::string label;  // the interface's name, sent with IPv4 addresses
};

// Every address of every interface, by one netlink dump; false when the dump fails.
bool dumpAddresses(KernelSockets& k, std::vector<RawAddress>& out) {
    struct {
        nlmsghdr header;
        ifaddrmsg body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETADDR;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = ++k.sequence;
    request.body.ifa_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(k.route.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) < 0)
        return false;

    alignas(nlmsghdr) char buf[32768];
    for (;;) {
        ssize_t n = ::recv(k.route.get(), buf, sizeof buf, 0);
        if (n <= 0) return false;
        auto left = static_cast<unsigned>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != k.sequence) continue;  // the rest of an earlier, abandoned dump
            if (h->nlmsg_type == NLMSG_DONE) return true;
            if (h->nlmsg_type == NLMSG_ERROR) return false;
            if (h->nlmsg_type != RTM_NEWADDR) continue;
            const auto* msg = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
            std::vector<std::uint8_t> address, local;
            std::string label;
            unsigned attrLeft = IFA_PAYLOAD(h);
            for (const rtattr* a = IFA_RTA(msg); RTA_OK(a, attrLeft); a = RTA_NEXT(a, attrLeft)) {
                const auto* data = static_cast<const std::uint8_t*>(RTA_DATA(a));
                const auto size = static_cast<std::size_t>(RTA_PAYLOAD(a));
                if (a->rta_type == IFA_LABEL && size > 1 && size <= IFNAMSIZ) {
                    label.assign(reinterpret_cast<const char*>(data),
                                 strnlen(reinterpret_cast<const char*>(data), size));
                    continue;
                }
                if (size != 4 && size != 16) continue;
                if (a->rta_type == IFA_ADDRESS) address.assign(data, data + size);
                if (a->rta_type == IFA_LOCAL) local.assign(data, data + size);
            }
            // On a point-to-point link IFA_ADDRESS is the peer; IFA_LOCAL is this end.
            out.push_back({msg->ifa_index, local.empty() ? std::move(address) : std::move(local), std::move(label)});
        }
    }
}

// The up and loopback flags of an interface, by its name when the dump gave one (an alias
// such as eth0:1 answers for its device) or else by index; nothing when it cannot be asked.
std::optional<short> interfaceFlags(const KernelSockets& k, unsigned index, const std::string& label) {
    ifreq req{};
    if (!label.empty()) {
        std::memcpy(req.ifr_name, label.data(), label.size());
    } else {
        req.ifr_ifindex = static_cast<int>(index);
        if (::ioctl(k.inet.get(), SIOCGIFNAME, &req) != 0) return std::nullopt;
    }
    if (::ioctl(k.inet.get(), SIOCGIFFLAGS, &req) != 0) return std::nullopt;
    return req.ifr_flags;
}

// The local address of the default route, found by connecting a datagram socket, which sends
// nothing; nothing when there is no such route.
std::optional<std::string> routeAddress() {
    sys::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return std::nullopt;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(probePort);
    ::inet_pton(AF_INET, probeAddress, &remote.sin_addr);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) return std::nullopt;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET)
        return std::nullopt;
    return dotted(reinterpret_cast<const std::uint8_t*>(&local.sin_addr));
}

}  // namespace

std::vector<std::string> selectIPv4(std::span<const InterfaceAddress> entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
        if (!e.up || e.loopback || e.ip.empty() || isLoopback(e.ip)) continue;
        if (e.ip.size() == 4) {
            out.push_back(dotted(e.ip.data()));
        } else if (isMapped(e.ip)) {
            out.push_back(dotted(e.ip.data() + 12));
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> getLocalIPs() {
    thread_local KernelSockets sockets;
    std::vector<RawAddress> raw;
    if (!sockets.open()) return {};
    if (!dumpAddresses(sockets, raw)) {
        sockets.reset();  // a dump left half-read must not meet the next question
        return {};
    }
    // Ask for the flags once per interface, and only for interfaces holding an address that
    // could be listed.
    std::map<unsigned, std::optional<short>> flagsByIndex;
    std::vector<InterfaceAddress> entries;
    for (auto& r : raw) {
        if (r.ip.empty() || isLoopback(r.ip) || (r.ip.size() == 16 && !isMapped(r.ip))) continue;
        auto [it, fresh] = flagsByIndex.try_emplace(r.index);
        if (fresh) it->second = interfaceFlags(sockets, r.index, r.label);
        if (!it->second) continue;  // an interface that cannot be asked contributes nothing
        entries.push_back({(*it->second & IFF_UP) != 0, (*it->second & IFF_LOOPBACK) != 0, std::move(r.ip)});
    }
    return selectIPv4(entries);
}

std::string getPrimaryIP() {
    return routeAddress().value_or("127.0.0.1");
}

std::string hostFromListen(std::string_view listen, std::string_view ip) {
    if (!listen.empty() && listen.front() == ':') return std::string(ip) + std::string(listen);
    auto colon = listen.rfind(':');
    if (colon == std::string_view::npos) return std::string(ip);
    return std::string(ip) + std::string(listen.substr(colon));
}

std::string reachableHost(std::string_view host, std::string_view listen) {
    return host.empty() ? hostFromListen(listen, getPrimaryIP()) : std::string(host);
}

}  // namespace netaddr
