// Address discovery through getifaddrs and a connected UDP socket, and the base URL.
#include "netaddr/netaddr.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "http/urlencode.hpp"

namespace netaddr {
namespace {

// Any publicly routable address does: connecting a datagram socket only picks the route.
constexpr char probeAddress[] = "8.8.8.8";
constexpr std::uint16_t probePort = 80;

std::string dotted(const std::uint8_t* b) {
    return std::to_string(b[0]) + '.' + std::to_string(b[1]) + '.' + std::to_string(b[2]) + '.' +
           std::to_string(b[3]);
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

std::vector<std::uint8_t> ipOf(const sockaddr* sa) {
    if (!sa) return {};
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        const auto* b = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
        return {b, b + 4};
    }
    if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        const auto* b = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
        return {b, b + 16};
    }
    return {};  // link-layer and other entries carry no IP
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
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    std::vector<InterfaceAddress> entries;
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
        InterfaceAddress e;
        e.up = (a->ifa_flags & IFF_UP) != 0;
        e.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
        if (e.up && !e.loopback) e.ip = ipOf(a->ifa_addr);
        entries.push_back(std::move(e));
    }
    ::freeifaddrs(list);
    return selectIPv4(entries);
}

std::string getPrimaryIP() {
    const std::string fallback = "127.0.0.1";
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fallback;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(probePort);
    ::inet_pton(AF_INET, probeAddress, &remote.sin_addr);
    std::string result = fallback;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0) {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET) {
            result = dotted(reinterpret_cast<const std::uint8_t*>(&local.sin_addr));
        }
    }
    ::close(fd);
    return result;
}

std::string hostFromListen(std::string_view listen, std::string_view ip) {
    if (!listen.empty() && listen.front() == ':') return std::string(ip) + std::string(listen);
    auto colon = listen.rfind(':');
    if (colon == std::string_view::npos) return std::string(ip);
    return std::string(ip) + std::string(listen.substr(colon));
}

std::string baseURL(std::string_view host, std::string_view listen, std::string_view token) {
    std::string h = host.empty() ? hostFromListen(listen, getPrimaryIP()) : std::string(host);
    // The token is query-encoded so that one holding "+", "&", "#" or "%" still arrives intact.
    return "http://" + h + "/?token=" + http::queryEncode(token);
}

}  // namespace netaddr
