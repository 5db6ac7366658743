// Sends one kind of hostile load to a server on loopback and reports what it cost: the growth of
// the server's resident memory (sampled from /proc, and its high-water mark) and how long an
// ordinary request (the 403 of "/" without a token; against guessing, a request with the token)
// waited meanwhile. Every attack is bounded in count and time. Usage: tool_hostile ATTACK PORT PID
// TOKEN DIR
// Prints one line: "attack|growth MiB|median ms|max ms|outcome".
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback.hpp"

namespace {

using Clock = std::chrono::steady_clock;

int port = 0;
int serverPid = 0;
std::string token;

int connectTo(int timeoutMs = 5000) {
    return connectLoopback(port, timeoutMs);
}

// False when the server stopped taking bytes (closed, reset, or no room within the time-out).
bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

struct Answer {
    int status = 0;  // 0: none arrived
    std::uint64_t bytes = 0;
    std::string head;  // the first bytes, for counting answers
};

// Reads until the server closes, a read waits longer than the socket's time-out, or the
// deadline passes; keeps only the first bytes.
Answer readAnswer(int fd, Clock::time_point deadline, std::size_t keep = 256) {
    Answer a;
    std::vector<char> buf(256 * 1024);
    while (Clock::now() < deadline) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        if (a.head.size() < keep)
            a.head.append(buf.data(), std::min<std::size_t>(static_cast<std::size_t>(n), keep - a.head.size()));
        a.bytes += static_cast<std::uint64_t>(n);
    }
    if (a.head.size() > 12 && a.head.compare(0, 5, "HTTP/") == 0) a.status = std::atoi(a.head.c_str() + 9);
    return a;
}

// One whole exchange on a fresh connection.
Answer exchange(const std::string& request, int timeoutMs) {
    int fd = connectTo(timeoutMs);
    if (fd < 0) return {};
    sendAll(fd, request);
    Answer a = readAnswer(fd, Clock::now() + std::chrono::milliseconds(timeoutMs));
    ::close(fd);
    return a;
}

long statusKiB(int pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field) + 1);
    return 0;
}

std::size_t countEntries(const std::string& dir) {
    std::size_t n = 0;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
        ::closedir(d);
    }
    return n;
}

// Runs fn(i) for i in [0, count) on `threads` threads.
void parallel(int count, int threads, const std::function<void(int)>& fn) {
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (int i; (i = next++) < count;) fn(i);
        });
    for (auto& t : pool) t.join();
}

// "N x STATUS" for each status seen.
std::string tally(const std::vector<int>& statuses) {
    std::map<int, int> seen;
    for (int s : statuses) ++seen[s];
    std::string out;
    for (auto [s, n] : seen) {
        if (!out.empty()) out += ", ";
        out += std::to_string(n) + "x" + (s ? std::to_string(s) : std::string("none"));
    }
    return out;
}

std::string uploadHead(const std::string& contentType, std::size_t length) {
    return "POST /upload?token=" + token + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + contentType +
           "\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
}

std::string filePart(const std::string& boundary, const std::string& disposition, const std::string& content) {
    return "--" + boundary + "\r\nContent-Disposition: " + disposition + "\r\n\r\n" + content + "\r\n";
}

// Opens `count` connections, sends each its bytes (which leave the request unfinished), holds
// them for holdMs, then closes them. Gives the number whose bytes were all taken.
int holdUnfinished(int count, const std::string& bytes, int holdMs) {
    std::vector<int> fds(static_cast<std::size_t>(count), -1);
    std::atomic<int> sent{0};
    parallel(count, 16, [&](int i) {
        int fd = connectTo(10000);
        fds[static_cast<std::size_t>(i)] = fd;
        if (fd >= 0 && sendAll(fd, bytes)) ++sent;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
    return sent.load();
}

std::string attackMultipartParameters(const std::string&) {
    // A Content-Type of about 100,000 parameters, three requests at once.
    std::string type = "multipart/form-data; boundary=b";
    for (int i = 0; type.size() < 1000 * 1024; ++i) type += "; p" + std::to_string(i) + "=v";
    const std::string body = filePart("b", "form-data; name=\"file\"; filename=\"a.txt\"", "x") + "--b--\r\n";
    std::vector<int> statuses(4);
    parallel(3, 3, [&](int i) {
        statuses[static_cast<std::size_t>(i)] = exchange(uploadHead(type, body.size()) + body, 20000).status;
    });
    // One form of three parts whose Content-Disposition holds 1 MiB of parameters each.
    std::string disposition = "form-data; name=\"file\"; filename=\"d.txt\"";
    for (int i = 0; disposition.size() < 1024 * 1024; ++i) disposition += "; q" + std::to_string(i) + "=v";
    std::string form;
    for (int i = 0; i < 3; ++i) form += filePart("b", disposition, "x");
    form += "--b--\r\n";
    statuses[3] = exchange(uploadHead("multipart/form-data; boundary=b", form.size()) + form, 20000).status;
    return "content-type: " + tally({statuses.begin(), statuses.begin() + 3}) +
           "; disposition: " + tally({statuses[3]});
}

std::string attackChunked(const std::string&) {
    const std::string head = "POST /upload?token=" + token +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                             "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    const std::size_t huge = 3 * 1024 * 1024;
    const std::string form = "--b--\r\n";
    const std::string chunk = "7\r\n" + form + "\r\n";
    std::string extension = head + "7;" + std::string(huge, 'e') + "\r\n" + form + "\r\n0\r\n\r\n";
    std::string trailers = head + chunk + "0\r\n";
    for (int i = 0; trailers.size() < huge; ++i)
        trailers += "t" + std::to_string(i) + ": " + std::string(60, 'v') + "\r\n";
    trailers += "\r\n";
    std::string zeros = head + std::string(huge, '0') + chunk + "0\r\n\r\n";
    const std::string* requests[] = {&extension, &trailers, &zeros};
    std::vector<int> statuses(3);
    parallel(3, 3, [&](int i) { statuses[static_cast<std::size_t>(i)] = exchange(*requests[i], 20000).status; });
    return "extension " + std::to_string(statuses[0]) + ", trailers " + std::to_string(statuses[1]) + ", zeros " +
           std::to_string(statuses[2]);
}

std::string attackRanges(const std::string&) {
    std::string ranges = "bytes=0-0";
    for (int i = 1; i < 262000; ++i) ranges += "," + std::to_string(i % 10) + "-" + std::to_string(i % 10);
    const std::string req = "GET /files/big.bin?token=" + token + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: " + ranges +
                            "\r\nConnection: close\r\n\r\n";
    std::vector<Answer> answers(10);
    parallel(10, 10, [&](int i) { answers[static_cast<std::size_t>(i)] = exchange(req, 30000); });
    std::vector<int> statuses;
    std::uint64_t most = 0;
    for (const auto& a : answers) {
        statuses.push_back(a.status);
        most = std::max(most, a.bytes);
    }
    return tally(statuses) + ", " + std::to_string(most / (1024 * 1024)) + " MiB each";
}

std::string attackManyFiles(const std::string& dir) {
    std::vector<int> statuses(3);
    parallel(3, 3, [&](int k) {
        std::string form;
        for (int i = 0; i < 1000; ++i)
            form += filePart(
                "b", "form-data; name=\"file\"; filename=\"f" + std::to_string(k) + "-" + std::to_string(i) + ".txt\"",
                "x");
        form += "--b--\r\n";
        statuses[static_cast<std::size_t>(k)] =
            exchange(uploadHead("multipart/form-data; boundary=b", form.size()) + form, 30000).status;
    });
    return tally(statuses) + ", stored " + std::to_string(countEntries(dir)) + " of 3000";
}

std::string attackSlowPastes(const std::string&) {
    const std::string bytes = "POST /paste?token=" + token +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048576\r\n\r\n" +
                              std::string(1000 * 1024, 'p');
    int sent = holdUnfinished(400, bytes, 3000);
    return std::to_string(sent) + " of 400 took their bytes";
}

std::string attackLongHeaders(const std::string&) {
    const std::string bytes = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(943 * 1024, 'h');
    int sent = holdUnfinished(400, bytes, 3000);
    return std::to_string(sent) + " of 400 took their bytes";
}

std::string attackTakenNames(const std::string& dir) {
    const std::size_t before = countEntries(dir);
    std::string form;
    for (int i = 0; i < 999; ++i) form += filePart("b", "form-data; name=\"file\"; filename=\"taken.txt\"", "x");
    form += "--b--\r\n";
    auto start = Clock::now();
    Answer a = exchange(uploadHead("multipart/form-data; boundary=b", form.size()) + form, 60000);
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    char line[160];
    std::snprintf(line, sizeof line, "%d after %.1f s, stored %zu", a.status, secs, countEntries(dir) - before);
    return line;
}

std::string attackEmptyFields(const std::string&) {
    std::string bytes = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int i = 0; i < 260000; ++i) bytes += "a:\r\n";
    int sent = holdUnfinished(20, bytes, 3000);
    return std::to_string(sent) + " of 20 took their bytes";
}

// A connection from an address of our choosing to one of the server's, IPv4 or IPv6 alike (any
// of 127.0.0.0/8, or the addresses bench_guess6.sh puts on lo): the server counts token guesses
// per address.
int connectBetween(const std::string& from, const std::string& to, int timeoutMs) {
    const int family = from.find(':') == std::string::npos ? AF_INET : AF_INET6;
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in6 local{}, remote{};  // large enough for either family
    socklen_t size = sizeof(sockaddr_in6);
    if (family == AF_INET) {
        auto* l = reinterpret_cast<sockaddr_in*>(&local);
        auto* r = reinterpret_cast<sockaddr_in*>(&remote);
        l->sin_family = r->sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &l->sin_addr);
        ::inet_pton(AF_INET, to.c_str(), &r->sin_addr);
        r->sin_port = htons(static_cast<std::uint16_t>(port));
        size = sizeof(sockaddr_in);
    } else {
        local.sin6_family = remote.sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, from.c_str(), &local.sin6_addr);
        ::inet_pton(AF_INET6, to.c_str(), &remote.sin6_addr);
        remote.sin6_port = htons(static_cast<std::uint16_t>(port));
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), size) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), size) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int connectFrom(const std::string& from, int timeoutMs = 5000) {
    return connectBetween(from, "127.0.0.1", timeoutMs);
}

struct GuessRate {
    double answered = 0;  // answers a second
    long waited = 0;      // answers that came after waiting for a check slot (0.5 s or more)
};

// `threads` clients guess for `seconds`, each a wrong token (or none) per request on a fresh
// connection, each client from the address `from(i)` for its i-th request.
GuessRate guess(int threads, double seconds, bool withToken,
                const std::function<std::string(int thread, int i)>& from) {
    std::atomic<long> answered{0}, slow{0};
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    parallel(threads, threads, [&](int t) {
        for (int i = 0; Clock::now() < end; ++i) {
            int fd = connectFrom(from(t, i), 10000);
            if (fd < 0) continue;
            auto start = Clock::now();
            sendAll(fd, "GET /" + (withToken ? "?token=guess" + std::to_string(i) : std::string()) +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
            Answer a = readAnswer(fd, Clock::now() + std::chrono::seconds(12));
            ::close(fd);
            if (a.status == 0) continue;
            ++answered;
            if (Clock::now() - start >= std::chrono::milliseconds(500)) ++slow;
        }
    });
    return {static_cast<double>(answered) / seconds, slow.load()};
}

std::string attackGuessing(const std::string&) {
    char line[256];
    // Refusals the limiter never sees (no token: not a guess), for the rate without it; then
    // wrong tokens from one address, as many clients at once as it likes; then from a thousand
    // addresses taking turns, each with its own allowance.
    auto single = [](int, int) { return std::string("127.0.0.2"); };
    GuessRate unlimited = guess(32, 5, false, [](int, int) { return std::string("127.0.0.4"); });
    GuessRate one = guess(32, 10, true, single);
    GuessRate many = guess(32, 10, true, [](int t, int i) {
        int n = (t * 100003 + i) % 1000;
        return "127.1." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
    });
    std::snprintf(line, sizeof line,
                  "no token (unlimited): %.0f answers/s; wrong tokens from one address: %.0f answers/s, "
                  "%ld waited for a check in 10 s (the rest refused unchecked); from 1,000 addresses: %.0f answers/s",
                  unlimited.answered, one.answered, one.waited, many.answered);
    return line;
}

// The IPv6 addresses bench_guess6.sh puts on lo in a network namespace of its own: the server,
// a guesser, a phone beside it, and 4,096 more of the same /64 for a guesser that rotates.
const std::string net6 = "fd00:db8:1:1::";
std::string rotating6(int i) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%x", i);
    return net6 + "1:" + hex;
}

int connect6(const std::string& from, int timeoutMs = 5000) {
    return connectBetween(from, net6 + "10", timeoutMs);
}

// One request with a token from an IPv6 address: its status (0: none) and how long it took.
std::pair<int, double> ask6(const std::string& from, const std::string& withToken) {
    const auto start = Clock::now();
    int fd = connect6(from, 12000);
    if (fd < 0) return {0, 0};
    sendAll(fd, "GET /paste?token=" + withToken + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    Answer a = readAnswer(fd, Clock::now() + std::chrono::seconds(12));
    ::close(fd);
    return {a.status, std::chrono::duration<double, std::milli>(Clock::now() - start).count()};
}

// A guesser at ::20 sends wrong tokens from 12 connections at once for 10 s; its neighbour at
// ::30 asks with the right token every 100 ms meanwhile.
std::string attackIPv6Neighbours(const std::string&) {
    std::atomic<bool> stop{false};
    std::atomic<long> guesses{0};
    std::thread guesser([&] {
        parallel(12, 12, [&](int t) {
            for (int i = 0; !stop; ++i)
                if (ask6(net6 + "20", "guess" + std::to_string(t) + "-" + std::to_string(i)).first) ++guesses;
        });
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::vector<int> statuses;
    double slowest = 0;
    for (int i = 0; i < 90; ++i) {
        auto [status, ms] = ask6(net6 + "30", token);
        statuses.push_back(status);
        slowest = std::max(slowest, ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    stop = true;
    guesser.join();
    char line[200];
    std::snprintf(line, sizeof line, "neighbour with the token: %s, slowest %.0f ms; guesser: %ld answers",
                  tally(statuses).c_str(), slowest, guesses.load());
    return line;
}

// A guesser rotating through addresses of its /64, 32 connections at once, each connection's
// requests one after another from its own share of the addresses: no address has two requests
// waiting, so nothing is refused unchecked and every answer is a checked guess (with the /64
// keyed as one, most are refused unchecked instead). `addresses` of them for `seconds`, or each
// address once when `once`.
std::string rotate(int addresses, double seconds, bool once) {
    const int threads = 32, share = addresses / threads;
    std::atomic<long> answered{0}, waited{0};
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    parallel(threads, threads, [&](int t) {
        for (int i = 0; Clock::now() < end && (!once || i < share); ++i) {
            auto [status, ms] = ask6(rotating6(t * share + i % share), "guess" + std::to_string(i));
            if (!status) continue;
            ++answered;
            if (ms >= 500) ++waited;
        }
    });
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    char line[200];
    std::snprintf(line, sizeof line, "%d addresses%s: %.0f answers/s over %.1f s, %ld waited 0.5 s or more", addresses,
                  once ? " once each" : "", static_cast<double>(answered) / took, took, waited.load());
    return line;
}

std::string attackRotatingGuesser(const std::string&) {
    return rotate(256, 10, false) + "; " + rotate(4096, 30, true);
}

// Ten thousand connections, each holding a header field of 32,000 bytes that never ends; the
// resident memory at the peak, and after the connections have closed and things have settled.
std::string attackUnfinishedHeaders(const std::string&) {
    const int pid = serverPid;
    const std::string bytes = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(32000, 'h');
    const long before = statusKiB(pid, "VmRSS:");
    int sent = holdUnfinished(10000, bytes, 5000);
    const long afterClose = statusKiB(pid, "VmRSS:");
    std::this_thread::sleep_for(std::chrono::seconds(30));
    const long settled = statusKiB(pid, "VmRSS:");
    char line[256];
    std::snprintf(line, sizeof line,
                  "%d of 10000 took their bytes; resident %.1f MiB before, peak %.1f MiB, %.1f MiB at close, "
                  "%.1f MiB 30 s after",
                  sent, before / 1024.0, statusKiB(pid, "VmHWM:") / 1024.0, afterClose / 1024.0, settled / 1024.0);
    return line;
}

// Strangers' unfinished headers fill the shared header budget: 528 of 64 KiB, then more of
// 64 KiB, 16 KiB, 9 KiB and 4.5 KiB, each size until one of them is refused with 431. While they are held,
// browsers with the token ask for the page with a cookie of 2.6 KB, and with a header of 8 KiB
// (its cookie making up the rest): their statuses and longest waits.
std::string attackHeaderFlood(const std::string&) {
    std::vector<int> held;
    std::mutex heldMutex;
    // Opens `count` connections, each with an unfinished header of `size` bytes; gives how many
    // were refused (answered, or closed) within `watchMs`.
    auto flood = [&](int count, std::size_t size, int watchMs) {
        const std::string bytes = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(size, 'h');
        std::atomic<int> refused{0};
        parallel(count, 16, [&](int) {
            int fd = connectTo(10000);
            if (fd < 0) return;
            pollfd p{fd, POLLIN, 0};
            if (!sendAll(fd, bytes) || (watchMs > 0 && ::poll(&p, 1, watchMs) > 0)) {
                ++refused;
                ::close(fd);
                return;
            }
            const std::lock_guard lock(heldMutex);
            held.push_back(fd);
        });
        return refused.load();
    };
    const auto start = Clock::now();
    int refused = flood(528, 64 * 1024, 0);
    // Headers of 4.5 KiB fill the last few KiB where a header is charged its spare room too; where
    // a header that small is free, they stop after a few rounds.
    for (std::size_t size : {64 * 1024, 16 * 1024, 9 * 1024, 4608}) {
        for (int round = 0; round < (size > 8192 ? 100 : 4); ++round) {
            int n = flood(64, size, 50);
            refused += n;
            if (n > 0) break;
        }
    }
    const double filling = std::chrono::duration<double>(Clock::now() - start).count();
    // Whether the budget is spent: a stranger's whole header of 9 KiB is refused.
    const Answer probe = exchange(
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(9 * 1024, 'h') + "\r\nConnection: close\r\n\r\n",
        5000);
    auto browser = [](std::size_t headerSize, std::size_t cookie) {
        std::string head = "GET /?token=" + token +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Mozilla/5.0 (Linux; Android 14) "
                           "Chrome/126.0 Mobile\r\nAccept: text/html,*/*;q=0.8\r\nConnection: close\r\nCookie: ";
        if (headerSize > 0) cookie = headerSize - head.size() - 4;
        return head + std::string(cookie, 'c') + "\r\n\r\n";
    };
    auto measure = [](const std::string& request) {
        std::vector<int> statuses;
        double most = 0;
        for (int i = 0; i < 5; ++i) {
            auto begin = Clock::now();
            statuses.push_back(exchange(request, 5000).status);
            most = std::max(most, std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        }
        char part[128];
        std::snprintf(part, sizeof part, "%s, longest %.1f ms", tally(statuses).c_str(), most);
        return std::string(part);
    };
    const std::string small = measure(browser(0, 2600)), large = measure(browser(8192, 0));
    const std::size_t holding = held.size();
    for (int fd : held) ::close(fd);
    char line[512];
    std::snprintf(line, sizeof line,
                  "%zu strangers held, %d refused, in %.1f s; a stranger's 9 KiB header then: %d; "
                  "2.6 KB cookie: %s; 8 KiB header: %s",
                  holding, refused, filling, probe.status, small.c_str(), large.c_str());
    return line;
}

std::string attackPipeline(const std::string&) {
    const std::string target = "/qr.png?token=" + token;
    std::string bytes =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(1000 * 1024, 'h') + "\r\n\r\n";
    for (int i = 0; i < 800; ++i) bytes += "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    int fd = connectTo(10000);
    if (fd < 0) return "no connection";
    std::thread writer([&] { sendAll(fd, bytes); });
    Answer a = readAnswer(fd, Clock::now() + std::chrono::seconds(20), std::size_t{1} << 30);
    ::shutdown(fd, SHUT_RDWR);
    writer.join();
    ::close(fd);
    std::size_t answers = 0;
    for (std::size_t at = 0; (at = a.head.find("HTTP/1.1 ", at)) != std::string::npos; at += 9) ++answers;
    return std::to_string(answers) + " of 801 answered, first " + std::to_string(a.status);
}

// Set-up outside the measured time.
void prepare(const std::string& attack, const std::string& dir) {
    if (attack == "7") {
        std::ofstream(dir + "/big.bin", std::ios::binary) << std::string(1024 * 1024, 'r');
    } else if (attack == "12") {
        // The form's name is taken and its numbered names are free, among 50,000 other files: the
        // form can be stored, and finding names must not cost a scan of them all per part.
        for (int i = 0; i < 50000; ++i) {
            std::string name = dir + (i == 0 ? std::string("/taken.txt") : "/other-" + std::to_string(i) + ".txt");
            int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd >= 0) ::close(fd);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s ATTACK PORT PID TOKEN DIR\n", argv[0]);
        return 2;
    }
    const std::string attack = argv[1];
    port = std::atoi(argv[2]);
    const int pid = serverPid = std::atoi(argv[3]);
    token = argv[4];
    const std::string dir = argv[5];
    const std::map<std::string, std::function<std::string(const std::string&)>> attacks = {
        {"3", attackGuessing},
        {"4", attackUnfinishedHeaders},
        {"5", attackMultipartParameters},
        {"6", attackChunked},
        {"7", attackRanges},
        {"8", attackManyFiles},
        {"11a", attackSlowPastes},
        {"11b", attackLongHeaders},
        {"12", attackTakenNames},
        {"13", attackEmptyFields},
        {"14", attackPipeline},
        {"15", attackIPv6Neighbours},
        {"16", attackRotatingGuesser},
        {"17", attackHeaderFlood},
    };
    auto found = attacks.find(attack);
    if (found == attacks.end()) {
        std::fprintf(stderr, "unknown attack %s\n", attack.c_str());
        return 2;
    }
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);

    prepare(attack, dir);
    const long baseline = statusKiB(pid, "VmRSS:");
    std::atomic<bool> done{false};
    std::atomic<long> peak{baseline};
    std::thread sampler([&] {
        while (!done) {
            long rss = statusKiB(pid, "VmRSS:");
            if (rss > peak) peak = rss;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // The ordinary request, on a fresh connection every 100 ms while the attack runs; one that
    // gets no answer within 5 s counts as 5 s. Against guessing, it is a request with the token.
    std::vector<double> waits;
    std::thread prober([&] {
        const bool guessing = attack == "3" || attack == "15" || attack == "16";
        const std::string req = "GET " + std::string(guessing ? "/paste?token=" + token : "/") +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        while (!done) {
            auto start = Clock::now();
            exchange(req, 5000);
            waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });

    std::string outcome = found->second(dir);
    done = true;
    sampler.join();
    prober.join();
    const long hwm = statusKiB(pid, "VmHWM:");
    const long growth = std::max(peak.load(), hwm) - baseline;
    std::sort(waits.begin(), waits.end());
    double median = waits.empty() ? 0 : waits[waits.size() / 2], most = waits.empty() ? 0 : waits.back();
    std::printf("%s|%.1f|%.1f|%.1f|%s\n", attack.c_str(), static_cast<double>(growth) / 1024.0, median, most,
                outcome.c_str());
    return 0;
}
