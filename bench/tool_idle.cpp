// Holds many idle connections open against a server, then times one request on a fresh
// connection meanwhile. Usage: tool_idle PORT COUNT HOLD_SECONDS PATH
// Prints "opened N" when the connections are up (the caller reads memory then), then
// "latency_us X", and closes everything after HOLD_SECONDS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "loopback.hpp"

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s PORT COUNT HOLD_SECONDS PATH\n", argv[0]);
        return 2;
    }
    int port = std::atoi(argv[1]), count = std::atoi(argv[2]), hold = std::atoi(argv[3]);
    std::string path = argv[4];
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);

    std::vector<int> idle;
    for (int i = 0; i < count; ++i) {
        int fd = connectLoopback(port);
        if (fd < 0) break;
        idle.push_back(fd);
    }
    std::printf("opened %zu\n", idle.size());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(1));

    // Best of five requests, each on a fresh connection, while the idle ones stay open.
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    long best = -1;
    for (int i = 0; i < 5; ++i) {
        auto start = std::chrono::steady_clock::now();
        int fd = connectLoopback(port);
        if (fd < 0) continue;
        if (::send(fd, req.data(), req.size(), 0) < 0) {
            ::close(fd);
            continue;
        }
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
        ::close(fd);
        if (n > 0 && (best < 0 || us < best)) best = us;
    }
    std::printf("latency_us %ld\n", best);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(hold));
    for (int fd : idle) ::close(fd);
    return 0;
}
