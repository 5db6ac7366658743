// The computer's own IPv4 addresses and the host other devices use to reach the server.
// Nothing is cached: every call asks the kernel afresh, and every failure ends in a fallback.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace netaddr {

// One address entry of one interface, as the kernel reports it.
struct InterfaceAddress {
    bool up = false;
    bool loopback = false;
    std::vector<std::uint8_t> ip;  // 4 or 16 bytes; empty when the entry holds no IP
};

// The IPv4 texts of the entries of up, non-loopback interfaces: IPv4-mapped addresses become
// IPv4, 127.0.0.0/8 and ::1 and all other IPv6 are left out; sorted as strings, duplicates kept.
std::vector<std::string> selectIPv4(std::span<const InterfaceAddress> entries);

// selectIPv4 over this computer's interfaces; empty when they cannot be read.
std::vector<std::string> getLocalIPs();

// The local address of the default route, found without sending anything; "127.0.0.1" when
// there is none.
std::string getPrimaryIP();

// The ip with the port part of a listen address (from its last ":"), if it has one.
std::string hostFromListen(std::string_view listen, std::string_view ip);

// The host other devices reach the server by: the request's own host, or for a request without
// one, the primary IP with the listen port.
std::string reachableHost(std::string_view host, std::string_view listen);

}  // namespace netaddr
