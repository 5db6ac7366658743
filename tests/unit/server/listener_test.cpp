// How the listener's failures read: what it was doing, then why, in the words of the program's
// other messages ("listen tcp :80: bind: permission denied").
#include "server/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace {

// Checks how a ServingEnd turns an error code and the action under way into one message, and when
// takeHandedSocket accepts the socket waiting as descriptor 3. The second test works on state of
// the whole process: each case puts a fresh loopback socket on descriptor 3 and sets LISTEN_PID
// and LISTEN_FDS before the call, then clears both variables. What descriptor 3 held earlier is
// saved before the first case and restored after the last.
TEST(Listener, AFailureReadsAsWhatWasDoneThenWhy) {
    struct Case {
        std::error_code error;
        std::string doing;
        std::string message;
    } cases[] = {
        {{EACCES, std::system_category()}, "listen tcp :80: bind", "listen tcp :80: bind: permission denied"},
        {std::make_error_code(std::errc::address_in_use), "listen tcp :80: bind",
         "listen tcp :80: bind: address already in use"},
        {{EMFILE, std::system_category()}, "accept tcp :80: accept4", "accept tcp :80: accept4: too many open files"},
        {server::ListenerError::missingPort, "listen tcp: address 8088",
         "listen tcp: address 8088: missing port in address"},
        {server::ListenerError::unknownPort, "listen tcp: lookup tcp/http",
         "listen tcp: lookup tcp/http: unknown port"},
        {server::ListenerError::invalidPort, "listen tcp: address 65536", "listen tcp: address 65536: invalid port"},
        {server::ListenerError::internal, "accept tcp :80", "accept tcp :80: internal error"},
        {{EAI_NONAME, server::lookupCategory()},
         "listen tcp nowhere:80: lookup nowhere",
         "listen tcp nowhere:80: lookup nowhere: name or service not known"},
        {{EAI_AGAIN, server::lookupCategory()},
         "listen tcp nowhere:80: lookup nowhere",
         "listen tcp nowhere:80: lookup nowhere: temporary failure in name resolution"},
    };
    for (const auto& c : cases) {
        // The texts expected are in lower case, even for the system category, whose own text for
        // EACCES starts with a capital.
        server::ServingEnd end{c.error, c.doing};
        EXPECT_EQ(end.message(), c.message);
    }
}

// A socket on loopback of the family, bound to a free port, listening or not.
int loopbackSocket(int family, int type, bool listening) {
    int fd = ::socket(family, type, 0);
    // Zeroed storage leaves the port at 0, which makes bind pick a free one; portOf reads it back.
    sockaddr_storage address{};
    socklen_t size = 0;
    if (family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        size = sizeof(sockaddr_in6);
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&address);
        in->sin_family = AF_INET;
        // INADDR_LOOPBACK is in host order and needs htonl, while in6addr_loopback is already in
        // network order.
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        size = sizeof(sockaddr_in);
    }
    // EXPECT, not ASSERT: a failing ASSERT returns without a value, which does not compile in a
    // function that returns int.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), size), 0);
    if (listening) EXPECT_EQ(::listen(fd, 8), 0);
    return fd;
}

int portOf(int fd) {
    sockaddr_storage address{};
    // getsockname reads size as the room available, so it must hold the full storage size before
    // the call.
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

TEST(Listener, TakesTheListeningSocketHandedOverAsDescriptor3) {
    // Whatever this process holds as descriptor 3 is put back after each case.
    const int saved = ::fcntl(3, F_DUPFD_CLOEXEC, 10);
    const std::string self = std::to_string(::getpid());
    struct Case {
        const char* name;
        int family, type;
        bool listening;
        std::string pid;  // LISTEN_PID
        // LISTEN_FDS: with "0" nothing is taken and no error is given; with "2" the socket taken
        // is still descriptor 3.
        const char* count;
        std::string address;  // "" when nothing is taken; "error" when taking fails
    } cases[] = {
        {"IPv4", AF_INET, SOCK_STREAM, true, self, "1", "127.0.0.1:"},
        {"IPv6", AF_INET6, SOCK_STREAM, true, self, "2", "[::1]:"},
        {"for another process", AF_INET, SOCK_STREAM, true, "1", "1", ""},
        {"no descriptors", AF_INET, SOCK_STREAM, true, self, "0", ""},
        {"not listening", AF_INET, SOCK_STREAM, false, self, "1", "error"},
        {"datagrams", AF_INET, SOCK_DGRAM, false, self, "1", "error"},
    };
    for (const auto& c : cases) {
        const int fd = loopbackSocket(c.family, c.type, c.listening);
        // Closes what the previous case left on descriptor 3; if the new socket already is
        // descriptor 3, dup2 changes nothing and returns 3. Either way both numbers name one
        // socket, so portOf(fd) also gives the port of descriptor 3.
        ASSERT_EQ(::dup2(fd, 3), 3);
        ::setenv("LISTEN_PID", c.pid.c_str(), 1);
        ::setenv("LISTEN_FDS", c.count, 1);
        server::HandedSocket handed;
        auto error = server::takeHandedSocket(handed);
        if (c.address == "error") {
            EXPECT_EQ(error, server::ListenerError::notListening) << c.name;
            // A socket of the wrong kind gives an error and no descriptor, so the caller has
            // nothing to close through handed.
            EXPECT_EQ(handed.fd, -1) << c.name;
        } else if (c.address.empty()) {
            // Nothing to take is no error: a false error with fd at -1 tells this apart from a
            // refusal.
            EXPECT_FALSE(error) << c.name;
            EXPECT_EQ(handed.fd, -1) << c.name;
        } else {
            EXPECT_FALSE(error) << c.name;
            EXPECT_EQ(handed.fd, 3) << c.name;
            EXPECT_EQ(handed.family, c.family) << c.name;
            EXPECT_EQ(handed.address, c.address + std::to_string(portOf(fd))) << c.name;
            // Neither socket without SOCK_CLOEXEC nor dup2 sets this flag, so finding it shows
            // that takeHandedSocket did.
            EXPECT_EQ(::fcntl(3, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << c.name;
        }
        // The variables are for this process alone: taken away once read, left for the other.
        const bool forUs = c.pid == self;
        // This holds for the failing rows and the "0" row too: the variables go whenever the pid
        // matches, whatever comes of the taking.
        EXPECT_EQ(std::getenv("LISTEN_PID") == nullptr, forUs) << c.name;
        EXPECT_EQ(std::getenv("LISTEN_FDS") == nullptr, forUs) << c.name;
        ::unsetenv("LISTEN_PID");
        ::unsetenv("LISTEN_FDS");
        ::close(fd);
    }
    // saved is -1 when descriptor 3 was not open at the start; it is then left closed again.
    if (saved >= 0) {
        ::dup2(saved, 3);
        ::close(saved);
    } else {
        ::close(3);
    }
}

}  // namespace
