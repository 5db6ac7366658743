/*
 * Runs the server binary as a child process and talks to it over loopback sockets, so tests see
 * only what a real client sees. A Server forks and execs the program, probes its port until a
 * connection succeeds, and kills and reaps it when destroyed; run() instead captures a whole
 * execution through two pipes. Requests are built as text, sent by exchange(), collected by
 * drain() until close or deadline, and split by parse(). The child's pid is the state that start,
 * waitExit() and the destructor share: a positive value means a process still has to be reaped.
 */
#include "harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace harness {
namespace {

// The casts to unsigned char matter: std::tolower is undefined for negative values, which a plain
// char holds for bytes above 127.
bool lowerEquals(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Reads a pipe until it closes or the deadline passes.
std::string drain(int fd, std::chrono::steady_clock::time_point deadline) {
    // End of stream, an error and the deadline all end the loop the same way: the caller gets
    // whatever arrived, possibly nothing, without being told which it was.
    std::string out;
    char buf[65536];
    for (;;) {
        // Recomputed each round from a fixed deadline, so a peer that trickles bytes cannot
        // stretch the total wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// In a child about to become the server: closes every descriptor but the standard three, so
// that the server starts with only its own. What the test runner left open (ctest's pipes, the
// other end of the child's own pipes) would otherwise count against a descriptor limit set for
// a test and make its outcome depend on the runner.
void closeInherited() {
    // close_range fails on kernels that lack it; the loop then covers descriptors 3 to 4095.
    if (::close_range(3, ~0U, 0) == 0) return;
    for (int fd = 3; fd < 4096; ++fd) ::close(fd);
}

}  // namespace

std::string readUntilClosed(int fd, int timeoutMs) {
    return drain(fd, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs));
}

int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port asked for is 0 and the kernel picks a free one, which getsockname then
    // reports. The socket is closed before returning, so the port is not reserved: Server's
    // constructor retries for that reason.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

std::optional<std::string> Response::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (lowerEquals(k, name)) return v;
    return std::nullopt;
}

std::string tempDir() {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/dropwell-test-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    // A file that cannot be opened yields an empty string, the same as an empty file.
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

int connectTo(int port, const char* from) {
    // Close-on-exec keeps test connections out of programs started later; a copy held there would
    // keep the connection open after the test closed its own.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void waitForPort(int port) {
    // Gives up silently after 300 tries 10 ms apart; a server that never came up shows in the
    // caller's next connection.
    for (int i = 0; i < 300; ++i) {
        if (int fd = connectTo(port); fd >= 0) {
            ::close(fd);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool sendAll(int fd, const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the test process. send may take only part of the bytes, hence the loop.
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::string exchange(int port, const std::string& bytes, int timeoutMs) {
    int fd = connectTo(port);
    if (fd < 0) return {};
    // The result is ignored on purpose of the read below: a server may refuse and close before
    // taking everything, and its answer still counts.
    sendAll(fd, bytes);
    std::string out = drain(fd, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs));
    ::close(fd);
    return out;
}

Response parse(const std::string& raw) {
    Response r;
    r.raw = raw;
    auto end = raw.find("\r\n\r\n");
    std::string head = raw.substr(0, end);
    if (end != std::string::npos) r.body = raw.substr(end + 4);
    std::istringstream lines(head);
    std::string line;
    // In "HTTP/1.1 403 Forbidden" the code starts at offset 9, and atoi stops at the space after
    // 403. A shorter or missing line leaves status 0, which tests can tell from any real answer.
    if (std::getline(lines, line) && line.size() > 12) r.status = std::atoi(line.c_str() + 9);
    while (std::getline(lines, line)) {
        // getline splits at \n only, so the \r of each line ending is still there.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers.emplace_back(line.substr(0, colon), value);
    }
    return r;
}

Server::Server(std::vector<std::string> extraArgs, std::string token, std::string host) : token_(std::move(token)) {
    dir_ = tempDir();
    errDir_ = tempDir();
    const std::string errFile = errDir_ + "/stderr";
    // The empty second element is filled in with host and port on each attempt.
    std::vector<std::string> args{"-listen", "", "-dir", dir_, "-token", token_};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = freePort();
        args[1] = host + ":" + std::to_string(port_);
        pid_ = ::fork();
        if (pid_ == 0) {
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            // Append mode keeps the output of earlier attempts, since all of them share this file.
            int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            ::dup2(err, 2);
            // Must follow the dup2 calls: it also closes the original descriptors just opened.
            closeInherited();
            std::vector<char*> argv{const_cast<char*>(DROPWELL_BINARY)};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(DROPWELL_BINARY, argv.data());
            ::_exit(127);
        }
        // Up to 500 probes 10 ms apart, about 5 s per attempt.
        for (int i = 0; i < 500; ++i) {
            int fd = connectTo(port_);
            if (fd >= 0) {
                ::close(fd);
                return;
            }
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) break;  // port taken meanwhile: try another
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    throw std::runtime_error("server did not start");
}

Server::~Server() {
    // After waitExit() pid_ is -1, and kill(-1) would signal every process the user may signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    std::string cmd = "rm -rf '" + dir_ + "' '" + errDir_ + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
}

int Server::waitExit(int timeoutMs) {
    int status = -1;
    // Once the process has been reaped, a further call skips the loop and returns -1.
    for (int waited = 0; pid_ > 0; waited += 10) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return status;
        }
        if (waited >= timeoutMs) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status;
}

std::string Server::errors() const {
    return readFile(errDir_ + "/stderr");
}

Response Server::request(const std::string& method, const std::string& target,
                         const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
                         int timeoutMs) const {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + hostPort() + "\r\nConnection: close\r\n";
    bool hasLength = false;
    for (const auto& [k, v] : headers) {
        req += k + ": " + v + "\r\n";
        // A caller that sets its own framing field keeps it unaltered, so a test can declare a
        // length that differs from the body.
        if (lowerEquals(k, "content-length") || lowerEquals(k, "transfer-encoding")) hasLength = true;
    }
    if (!hasLength && !body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    return parse(exchange(port_, req, timeoutMs));
}

Response Server::get(const std::string& path) const {
    // "/paste" becomes "/paste?token=secret", while "/files?x=1" gets "&token=secret".
    return request("GET", path + (path.find('?') == std::string::npos ? "?" : "&") + "token=" + token_);
}

int openDescriptors(int pid) {
    int count = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++count;
    return count;
}

int fixedDescriptors() {
    // The static initializer runs once, on first use, and starts and stops a server of its own.
    static const int fixed = [] {
        Server idle;
        // The connection that found the server up may still be closing: take the fewest seen.
        int fewest = openDescriptors(idle.pid());
        for (int i = 0; i < 10; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            fewest = std::min(fewest, openDescriptors(idle.pid()));
        }
        return fewest;
    }();
    return fixed;
}

RunResult run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
              const std::string& cwd, int timeoutMs, int nofile) {
    // Computed before the fork because it may start a server. With 12 fixed descriptors and nofile
    // 24 the limit is 36; 0 leaves the limit alone.
    const rlim_t limit = nofile > 0 ? static_cast<rlim_t>(fixedDescriptors() + nofile) : 0;
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::close(out[0]);
        ::close(err[0]);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        for (const auto& [k, v] : env) {
            if (v == "\x01unset")
                ::unsetenv(k.c_str());
            else
                ::setenv(k.c_str(), v.c_str(), 1);
        }
        if (limit > 0) {
            // Lowering the limit does not close descriptors already above it; it only restricts
            // new ones.
            rlimit lim{limit, limit};
            ::setrlimit(RLIMIT_NOFILE, &lim);
        }
        closeInherited();
        std::vector<char*> argv{const_cast<char*>(DROPWELL_BINARY)};
        // Copied because a is gone after each iteration, while execv needs every string.
        for (auto a : args) argv.push_back(::strdup(a.c_str()));
        argv.push_back(nullptr);
        ::execv(DROPWELL_BINARY, argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // One deadline serves both pipes. The parent's write ends are closed by now; otherwise the
    // reads would not see the end when the program exits.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    RunResult r;
    // Both pipes are drained at once: a program blocked on a full stderr pipe would never finish
    // its stdout.
    std::thread errReader([&] { r.err = drain(err[0], deadline); });
    r.out = drain(out[0], deadline);
    errReader.join();
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != pid) {
        // Still running (serving): stop it.
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ::close(out[0]);
    ::close(err[0]);
    return r;
}

}  // namespace harness
