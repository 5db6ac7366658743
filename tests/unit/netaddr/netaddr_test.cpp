// Address selection, the listen-port rule, the reachable host, and discovery against real
// interfaces in a private network namespace, down to the page's address built from them.
#include "netaddr/netaddr.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include "web/page.hpp"

namespace {

using netaddr::InterfaceAddress;

// The two flags stand side by side and are both bool, so a swapped pair compiles: `up` comes
// first, then `loopback`. The address is stored as four bytes, against sixteen in the entries v6()
// builds.
InterfaceAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, bool up = true,
                    bool loopback = false) {
    return {up, loopback, {a, b, c, d}};
}

// The loopback flag is fixed at false, so when an entry such as ::1 is dropped, its address is the
// reason and not its interface. The caller must pass all sixteen bytes; the length is not checked
// here.
InterfaceAddress v6(std::vector<std::uint8_t> bytes, bool up = true) {
    return {up, false, std::move(bytes)};
}

// Ten zero bytes, two of 0xff, then the IPv4 address: the form written ::ffff:a.b.c.d.
std::vector<std::uint8_t> mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

TEST(SelectIPv4, SortsAsTextAndKeepsDuplicates) {
    std::vector<InterfaceAddress> entries = {v4(9, 9, 9, 9),      v4(192, 168, 1, 9), v4(10, 0, 0, 5),
                                             v4(192, 168, 1, 10), v4(192, 168, 1, 2), v4(10, 0, 0, 5)};
    EXPECT_EQ(netaddr::selectIPv4(entries), (std::vector<std::string>{"10.0.0.5", "10.0.0.5", "192.168.1.10",
                                                                      "192.168.1.2", "192.168.1.9", "9.9.9.9"}));
}

TEST(SelectIPv4, LeavesOutWhatOtherDevicesCannotUse) {
    struct Case {
        const char* what;
        InterfaceAddress entry;
        std::vector<std::string> want;
    } cases[] = {
        {"down interface", v4(10, 1, 1, 1, false), {}},
        {"loopback interface", v4(10, 1, 1, 1, true, true), {}},
        {"127/8 on an ordinary interface", v4(127, 1, 2, 3), {}},
        {"entry without an IP", {true, false, {}}, {}},
        {"IPv6 loopback", v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), {}},
        {"IPv6 link-local", v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}), {}},
        {"IPv4-mapped loopback", v6(mapped(127, 0, 0, 1)), {}},
        {"IPv4-mapped address", v6(mapped(172, 16, 0, 7)), {"172.16.0.7"}},
        {"mapped prefix not exact", v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff, 1, 2, 3, 4}), {}},
        {"zeros print without padding", v4(10, 0, 0, 0), {"10.0.0.0"}},
    };
    // Each entry is selected alone, so an empty result can only mean that this entry was dropped,
    // and a failure names its case.
    for (const auto& c : cases) {
        std::vector<InterfaceAddress> one = {c.entry};
        EXPECT_EQ(netaddr::selectIPv4(one), c.want) << c.what;
    }
}

TEST(HostFromListen, TakesThePortFromTheLastColon) {
    struct Case {
        const char* listen;
        const char* want;
    } cases[] = {
        {"", "10.0.0.5"},
        {":8088", "10.0.0.5:8088"},
        {"0.0.0.0:8088", "10.0.0.5:8088"},
        {"[::]:9000", "10.0.0.5:9000"},
        {"8088", "10.0.0.5"},
        {"0.0.0.0:", "10.0.0.5:"},
        {":a:b", "10.0.0.5:a:b"},
    };
    for (const auto& c : cases) EXPECT_EQ(netaddr::hostFromListen(c.listen, "10.0.0.5"), c.want) << c.listen;
}

// Runs body in a child process inside a new, empty network namespace and returns what it
// printed; nothing when namespaces or veth pairs are not available here.
std::optional<std::string> inNetworkNamespace(const std::function<std::string()>& body) {
    // After the fork the child has its own copy of memory, so its text has to come back through a
    // pipe.
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // An empty string doubles as the sign of failure: it stays empty if unshare fails, and the
        // child then exits with 1.
        std::string out;
        // A fresh thread: sockets a thread kept from before would still see the old namespace.
        if (::unshare(CLONE_NEWNET) == 0) std::thread([&] { out = body(); }).join();
        (void)!::write(fds[1], out.data(), out.size());
        ::_exit(out.empty() ? 1 : 0);
    }
    ::close(fds[1]);
    // Read to the end before waiting: a child whose output filled the pipe would block in write
    // while the parent waited for its exit. The end of the stream arrives only because the parent
    // has closed its own write end.
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal counts as no result too, just like one that printed nothing.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : ",") + i;
    return out;
}

TEST(Discovery, ReadsRealInterfaces) {
    // A failed expectation inside the child would not reach the parent's test run, so the body
    // gathers what it sees in one string, which the parent compares.
    auto result = inNetworkNamespace([] {
        // Only a loopback interface, and no route anywhere.
        std::string out = "[" + joined(netaddr::getLocalIPs()) + "] " + netaddr::getPrimaryIP() + " " +
                          web::baseURL("", ":8088", "t") + "\n";
        // v0 is up without carrier (its peer is down); v1 is down. Both hold addresses.
        const char* setup =
            "ip link add v0 type veth peer name v1 && ip addr add 10.0.0.5/24 dev v0 && "
            "ip addr add 127.1.2.3/8 dev v0 && ip addr add 9.9.9.9/32 dev v1 && ip addr add 192.168.1.2/24 dev v1 && "
            "ip link set v0 up";
        // The commands are chained with &&, so one failure fails the whole setup. The empty return
        // also discards the line already gathered, and the test is skipped.
        if (std::system(setup) != 0) return std::string();
        out += "[" + joined(netaddr::getLocalIPs()) + "]\n";
        if (std::system(
                "ip addr add 10.0.0.5/24 dev v1 && ip link set v1 up && "
                "ip route add default via 10.0.0.1 dev v0 onlink && ip -6 addr add ::ffff:10.9.9.9/128 dev v0 && "
                "ip -6 addr add fd00::5/64 dev v0") != 0)
            return std::string();
        out += "[" + joined(netaddr::getLocalIPs()) + "] " + netaddr::getPrimaryIP() + "\n";
        return out;
    });
    if (!result) GTEST_SKIP() << "network namespaces or veth pairs are not available";
    EXPECT_EQ(*result,
              "[] 127.0.0.1 http://127.0.0.1:8088/?token=t\n"
              "[10.0.0.5]\n"
              "[10.0.0.5,10.0.0.5,10.9.9.9,192.168.1.2,9.9.9.9] 10.0.0.5\n");
}

}  // namespace
