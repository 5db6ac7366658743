// Times a server from exec to its first answered request. Usage: tool_startup PORT PROGRAM ARGS...
// Starts the program, connects and sends GET / until an answer arrives, prints "startup_us X",
// then stops the program it started.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PORT PROGRAM ARGS...\n", argv[0]);
        return 2;
    }
    int port = std::atoi(argv[1]);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execv(argv[2], argv + 2);
        ::_exit(127);
    }
    const std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    long elapsed = -1;
    for (int attempt = 0; attempt < 200000; ++attempt) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::send(fd, req.data(), req.size(), 0) > 0) {
            char buf[256];
            if (::recv(fd, buf, sizeof buf, 0) > 0) {
                elapsed =
                    std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                        .count();
                ::close(fd);
                break;
            }
        }
        ::close(fd);
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(5)) break;
        ::usleep(100);  // leave the starting program the processor
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::printf("startup_us %ld\n", elapsed);
    return elapsed < 0 ? 1 : 0;
}
