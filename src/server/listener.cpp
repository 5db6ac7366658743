// The listener: resolves the listen address, listens, and runs one event loop per usable processor,
// each accepting and serving its own connections, with back-off on temporary accept errors.
#include "server/listener.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "server/connection.hpp"
#include "server/loop_acceptor.hpp"
#include "server/socket_transport.hpp"
#include "sys/cpus.hpp"
#include "sys/errors.hpp"
#include "sys/log.hpp"
#include "text/ascii.hpp"

namespace server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

class LookupCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "lookup"; }
    std::string message(int e) const override {
        std::string text = gai_strerror(e);
        if (!text.empty()) text[0] = text::toLower(text[0]);
        return text;
    }
};

// An error of the socket calls: Asio reports the system's errno.
std::error_code systemError(const beast::error_code& ec) {
    return {ec.value(), std::system_category()};
}

// One event loop per thread, each with its own connections: a connection's steps never need a
// lock or a strand, and the loops never contend for one queue.
struct Loop {
    LoopConnections connections;  // outlives the connections the context still holds when it goes
    asio::io_context context{1};
    std::optional<LoopAcceptor> acceptor;  // the loop's hold on the listening socket, when it accepts itself
};
using Loops = std::vector<std::unique_ptr<Loop>>;

asio::awaitable<void> session(tcp::socket socket, LoopConnections& connections, const Router& router,
                              const http::Limits& limits) {
    SocketTransport transport(std::move(socket), &connections);
    co_await serveConnection(transport, router, limits);
}

bool temporary(const beast::error_code& ec) {
    switch (ec.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case EINTR:
        case EAGAIN:
        case ECONNABORTED:
        case ECONNRESET:
        case ETIMEDOUT:
        case EPROTO:
            return ec.category() == asio::error::get_system_category();
        default:
            return false;
    }
}

std::string describe(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

std::string formatDelay(std::chrono::milliseconds d) {
    return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + "s" : std::to_string(d.count()) + "ms";
}

// What an accept error does: one that is not temporary ends serving; after a temporary one (no
// descriptor left, say) the next accept waits 5 ms, doubling to 1 s, and none once a connection
// is taken.
class Backoff {
public:
    explicit Backoff(std::string address) : address_(std::move(address)) {}

    // The end of serving for an error that is not temporary; none after the wait for one that is.
    asio::awaitable<std::optional<ServingEnd>> after(const beast::error_code& ec) {
        using std::chrono::milliseconds;
        ServingEnd failed{systemError(ec), "accept tcp " + address_ + ": accept4"};
        if (!temporary(ec)) co_return failed;
        delay_ = delay_.count() == 0 ? milliseconds{5} : std::min(delay_ * 2, milliseconds{1000});
        sys::logLine("http: Accept error: " + failed.message() + "; retrying in " + formatDelay(delay_));
        asio::steady_timer timer(co_await asio::this_coro::executor, delay_);
        co_await timer.async_wait(tuple);
        co_return std::nullopt;
    }
    void reset() { delay_ = {}; }

private:
    std::string address_;
    std::chrono::milliseconds delay_{0};
};

// Serves an accepted connection on the loop its socket belongs to.
void startSession(tcp::socket socket, LoopConnections& connections, const Router& router, const http::Limits& limits) {
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto executor = socket.get_executor();
    try {
        asio::co_spawn(executor, session(std::move(socket), connections, router, limits),
                       [](const std::exception_ptr& e) {
                           // A connection that failed (out of memory, say) is gone; serving goes on, but a crash in
                           // the request path must not pass silently.
                           if (e) sys::logLine("http: connection ended by an exception: " + describe(e));
                       });
    } catch (...) {
        // Never started (no memory for its frame): the socket closes, and serving goes on.
        sys::logLine("http: connection not started: " + describe(std::current_exception()));
    }
}

// Where the kernel cannot wake a single loop: the first loop accepts and deals the connections to
// the loops in turn. Filling the first loops before the next would let a light load batch, but
// long-lived connections would keep heavy requests (the page of a large directory) on those few
// loops while the others idle.
asio::awaitable<ServingEnd> dealConnections(tcp::acceptor& acceptor, Loops& loops, const Router& router,
                                            const http::Limits& limits, std::string address) {
    Backoff backoff(std::move(address));
    std::size_t next = 0;
    for (;;) {
        Loop& loop = *loops[next++ % loops.size()];
        auto [ec, socket] = co_await acceptor.async_accept(loop.context, tuple);
        if (ec == asio::error::operation_aborted && !acceptor.is_open()) co_return ServingEnd{};  // stopped
        if (ec) {
            if (auto failed = co_await backoff.after(ec)) co_return std::move(*failed);
            continue;
        }
        backoff.reset();
        startSession(std::move(socket), loop.connections, router, limits);
    }
}

// How many connections a loop takes at one wake-up before it lets them run: a burst of new
// connections is not swallowed by the one loop the kernel woke first.
constexpr std::size_t acceptBatch = 4;

// A loop accepting for itself: it waits while no connection waits, and the kernel wakes one of the
// loops that wait. Ends when the loop's acceptor is closed (a stop) or on an error that is not
// temporary.
asio::awaitable<ServingEnd> acceptForLoop(Loop& loop, const Router& router, const http::Limits& limits,
                                          std::string address) {
    LoopAcceptor& acceptor = *loop.acceptor;
    Backoff backoff(std::move(address));
    std::size_t taken = 0;
    while (acceptor.is_open()) {
        tcp::socket socket(loop.context);
        const auto ec = acceptor.accept(socket);
        if (ec == asio::error::would_block) {
            taken = 0;
            co_await acceptor.async_wait(tcp::socket::wait_read, tuple);
            continue;
        }
        // Asio's own accept retries these too: a connection gone before it was taken.
        if (ec == asio::error::connection_aborted || ec.value() == EPROTO || ec.value() == EINTR) continue;
        if (ec) {
            if (auto failed = co_await backoff.after(ec)) co_return std::move(*failed);
            continue;
        }
        backoff.reset();
        startSession(std::move(socket), loop.connections, router, limits);
        if (++taken == acceptBatch) {
            taken = 0;
            co_await http::letOthersRun();
        }
    }
    co_return ServingEnd{};  // stopped
}

// Gives every loop its own hold on the listening socket. False when the kernel has no exclusive
// wake-ups, and the first loop is then to deal the connections; an error when descriptors ran out.
bool acceptOnEveryLoop(Loops& loops, tcp::acceptor& listening, std::error_code& error) {
    beast::error_code ec;
    const auto protocol = listening.local_endpoint(ec).protocol();
    if (ec) {
        error = systemError(ec);
        return false;
    }
    for (auto& loop : loops) {
        error = http::errorOfStart(
            [&] { ec = loop->acceptor.emplace(loop->context).open(listening.native_handle(), protocol); });
        if (!error && ec) error = systemError(ec);
        if (error) break;
    }
    if (!error) {
        // The loops hold the socket now; left in the first loop's reactor, it would wake that loop
        // for every connection.
        const int fd = listening.release(ec);
        if (!ec) ::close(fd);
        return true;
    }
    for (auto& loop : loops) loop->acceptor.reset();
    if (error.value() == EINVAL && error.category() == std::system_category()) error = {};
    return false;
}

struct Endpoint {
    tcp::endpoint endpoint;
    bool dualStack = false;
};

// The port of a listen address is a decimal number from 0 to 65535 (empty means 0, any free
// port). Handing anything else to the resolver would wrap a large number into range or look a
// name up as a service, and the server would listen somewhere its banner does not say. On a
// failure, `doing` names the step that failed.
std::error_code checkPort(std::string& port, std::string& doing) {
    if (port.empty()) port = "0";
    std::string_view digits = port;
    const bool negative = digits.front() == '-';
    if (negative || digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        doing = "listen tcp: lookup tcp/" + port;
        return ListenerError::unknownPort;
    }
    digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
    const bool inRange =
        digits.empty() || (!negative && (digits.size() < 5 || (digits.size() == 5 && digits <= "65535")));
    if (!inRange) {
        doing = "listen tcp: address " + port;
        return ListenerError::invalidPort;
    }
    port = digits.empty() ? "0" : std::string(digits);
    return {};
}

// Resolves "host:port" the way the listen setting is written into ep; an empty host means every
// interface. On a failure, `doing` names the step that failed.
std::error_code resolve(const std::string& listen, Endpoint& ep, std::string& doing) {
    std::string addr = listen.empty() ? ":80" : listen;
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) {
        doing = "listen tcp: address " + addr;
        return ListenerError::missingPort;
    }
    std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (auto ec = checkPort(port, doing)) return ec;
    const bool wildcard = host.empty() || host == "0.0.0.0" || host == "::";

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(wildcard ? nullptr : host.c_str(), port.c_str(), &hints, &list);
    if (rc != 0) {
        doing = "listen tcp " + addr + ": lookup " + (wildcard ? port : host);
        return rc == EAI_SYSTEM ? std::error_code(errno, std::system_category())
                                : std::error_code(rc, lookupCategory());
    }
    // Prefer an IPv4 address for a named host; the wildcard listens on both families where it can.
    const addrinfo* pick = list;
    for (const addrinfo* a = list; a; a = a->ai_next) {
        if (a->ai_family == (wildcard ? AF_INET6 : AF_INET)) {
            pick = a;
            break;
        }
    }
    ep.endpoint.resize(pick->ai_addrlen);
    std::memcpy(ep.endpoint.data(), pick->ai_addr, pick->ai_addrlen);
    ep.dualStack = wildcard && pick->ai_family == AF_INET6;
    freeaddrinfo(list);
    return {};
}

// Opens, binds and listens; on a failure, `step` names the call that failed.
std::error_code openListener(tcp::acceptor& acceptor, const Endpoint& ep, const char*& step) {
    beast::error_code ec;
    step = "socket";
    acceptor.open(ep.endpoint.protocol(), ec);
    if (ec) return systemError(ec);
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (ep.dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
    step = "bind";
    acceptor.bind(ep.endpoint, ec);
    if (ec) return systemError(ec);
    step = "listen";
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return systemError(ec);
    return {};
}

// Gives the memory of a flood of large headers back to the system once the flood is over: freed
// memory otherwise stays with the process. Looked at every few seconds, so it costs nothing while
// the server is busy.
asio::awaitable<void> trimAfterFloods() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(std::chrono::seconds(2));
        if (auto [ec] = co_await timer.async_wait(tuple); ec) co_return;
#ifdef __GLIBC__
        if (connection::sharedHeaderBudget().settledAfterUse()) ::malloc_trim(0);
#endif
    }
}

// Stops serving on SIGINT or SIGTERM: no more accepting, connections waiting for a request closed,
// the requests in flight given up to `grace` to finish, then every loop stopped.
asio::awaitable<void> stopOnSignal(asio::signal_set& signals, tcp::acceptor& acceptor, Loops& loops,
                                   std::atomic<int>& stopped, http::Clock::duration grace) {
    auto [ec, signal] = co_await signals.async_wait(tuple);
    if (ec) co_return;
    // From now on the signals do what they do by default: a second one ends the process at once.
    beast::error_code ignored;
    signals.clear(ignored);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    stopped = signal;
    acceptor.close(ignored);
    for (auto& loop : loops) {
        asio::post(loop->context, [&loop = *loop] {
            beast::error_code ignored;
            if (loop.acceptor) loop.acceptor->close(ignored);
            loop.connections.stop();
        });
    }

    const auto deadline = http::Clock::now() + grace;
    asio::steady_timer timer(acceptor.get_executor());
    auto open = [&loops] {
        std::size_t n = 0;
        for (auto& loop : loops) n += loop->connections.open();
        return n;
    };
    while (open() > 0 && http::Clock::now() < deadline) {
        timer.expires_after(std::chrono::milliseconds(20));
        co_await timer.async_wait(tuple);
    }
    // Requests still going now are cut off as a kill would cut them: the signal ends the process
    // at once, before the loops are torn down under work that may still be using them (a file
    // being stored on the worker threads).
    if (open() > 0) std::raise(signal);
    for (auto& loop : loops) loop->context.stop();
}

// A decimal number and nothing else, as the service manager writes its variables; -1 otherwise.
long decimal(const char* text) {
    if (!text || !*text) return -1;
    long n = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9' || n > 1000000000L) return -1;
        n = n * 10 + (*c - '0');
    }
    return n;
}

// Makes n loops, each with its reactor (an epoll, a wake-up eventfd and a timerfd) already open.
std::error_code makeLoops(Loops& loops, unsigned n, std::string& doing) {
    doing = "start event loops";
    return http::errorOfStart([&] {
        for (unsigned i = 0; i < n; ++i) {
            loops.push_back(std::make_unique<Loop>());
            // The first timer on a context opens its reactor, which every socket and timer of the
            // loop then shares.
            asio::steady_timer opensReactor(loops.back()->context);
        }
    });
}

// Runs a loop until it is stopped. What a handler throws ends that handler's work, never the
// loop: the connections' coroutines report their own, so this is a last resort.
void runLoop(asio::io_context& context) {
    for (;;) {
        try {
            context.run();
            return;
        } catch (...) {
            sys::logLine("http: event loop: " + describe(std::current_exception()));
        }
    }
}

}  // namespace

std::error_code takeHandedSocket(HandedSocket& handed) {
    // The service manager hands its sockets over from descriptor 3 on.
    constexpr int first = 3;
    handed = {};
    const long pid = decimal(std::getenv("LISTEN_PID"));
    const long count = decimal(std::getenv("LISTEN_FDS"));
    // Variables meant for another process (a parent that passed its environment on) are left as
    // they are for it.
    if (pid != static_cast<long>(::getpid())) return {};
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    if (count < 1) return {};

    int type = 0, listening = 0, family = 0;
    socklen_t size = sizeof(int);
    if (::getsockopt(first, SOL_SOCKET, SO_TYPE, &type, &size) != 0) return {errno, std::system_category()};
    size = sizeof(int);
    if (::getsockopt(first, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0) return {errno, std::system_category()};
    size = sizeof(int);
    if (::getsockopt(first, SOL_SOCKET, SO_DOMAIN, &family, &size) != 0) return {errno, std::system_category()};
    if (type != SOCK_STREAM || !listening || (family != AF_INET && family != AF_INET6))
        return ListenerError::notListening;

    tcp::endpoint local;
    socklen_t length = static_cast<socklen_t>(local.capacity());
    if (::getsockname(first, local.data(), &length) != 0) return {errno, std::system_category()};
    local.resize(length);
    // The descriptor is the server's alone: a program it might start must not inherit it.
    ::fcntl(first, F_SETFD, FD_CLOEXEC);
    const auto host = local.address();
    handed.address =
        (host.is_v6() ? "[" + host.to_string() + "]" : host.to_string()) + ":" + std::to_string(local.port());
    handed.fd = first;
    handed.family = family;
    return {};
}

const std::error_category& lookupCategory() {
    static const LookupCategory category;
    return category;
}

std::string ServingEnd::message() const {
    if (!error) return {};
    const auto& category = error.category();
    const bool system = category == std::system_category() || category == std::generic_category();
    return doing + ": " + (system ? sys::errnoText(error.value()) : error.message());
}

ServingEnd serve(const std::string& listen, const Router& router, const http::Limits& limits,
                 const HandedSocket& handed) {
    connection::sharedHeaderBudget().resize(limits.header.sharedBudget);
    ServingEnd end;
    Endpoint ep;
    if (handed.fd < 0) {
        end.error = resolve(listen, ep, end.doing);
        if (end.error) return end;
    }
    const std::string address = handed.fd >= 0 ? handed.address : listen.empty() ? ":80" : listen;

    // Every loop's own descriptors (its epoll, its wake-up and its timer) are made now, while
    // they can be had: a loop that made them at its first connection would find none left once
    // connections have used them up.
    Loops loops;
    end.error = makeLoops(loops, sys::usableCpus(), end.doing);
    if (end.error) return end;
    asio::io_context& first = loops.front()->context;

    tcp::acceptor acceptor(first);
    const char* step = nullptr;
    if (handed.fd >= 0) {
        // Already bound and listening: the service manager did that, with its own options.
        beast::error_code ec;
        step = "assign";
        acceptor.assign(handed.family == AF_INET6 ? tcp::v6() : tcp::v4(), handed.fd, ec);
        if (ec) end.error = systemError(ec);
    } else {
        end.error = openListener(acceptor, ep, step);
    }
    if (end.error && handed.fd < 0 && ep.dualStack && std::string_view(step) == "socket") {
        // No IPv6 on this host: listen on every IPv4 interface instead.
        acceptor = tcp::acceptor(first);
        end.error = openListener(acceptor, {tcp::endpoint(tcp::v4(), ep.endpoint.port()), false}, step);
    }
    if (end.error) {
        end.doing = "listen tcp " + address + ": " + step;
        return end;
    }

    // Every loop's own descriptors are made now, as the reactors were.
    std::error_code notStarted;
    const bool everyLoopAccepts = acceptOnEveryLoop(loops, acceptor, notStarted);
    if (notStarted) return {notStarted, "start event loops"};

    // The other loops have no work of their own until connections arrive: keep them running.
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
    for (auto& loop : loops) keepRunning.push_back(asio::make_work_guard(loop->context));
    std::atomic<int> stopped = 0;
    std::optional<asio::signal_set> signals;
    std::vector<std::thread> threads;
    if (auto error = http::errorOfStart([&] {
            signals.emplace(first, SIGINT, SIGTERM);
            for (std::size_t i = 1; i < loops.size(); ++i)
                threads.emplace_back([&context = loops[i]->context] { runLoop(context); });
        })) {
        for (auto& loop : loops) loop->context.stop();
        for (auto& th : threads) th.join();
        return {error, "start event loops"};
    }
    asio::co_spawn(first, stopOnSignal(*signals, acceptor, loops, stopped, limits.connection.stopGrace),
                   asio::detached);
    asio::co_spawn(first, trimAfterFloods(), asio::detached);
    // The first accept loop to end ends serving, on whichever loop it ran.
    std::mutex endLock;
    bool ended = false;
    auto endServing = [&](const std::exception_ptr& e, ServingEnd result) {
        if (stopped) return;  // the stop ends the loops once its requests are done
        std::lock_guard lock(endLock);
        if (std::exchange(ended, true)) return;
        end = e ? ServingEnd{ListenerError::internal, "accept tcp " + address} : std::move(result);
        for (auto& loop : loops) loop->context.stop();
    };
    if (everyLoopAccepts) {
        for (auto& loop : loops)
            asio::co_spawn(loop->context, acceptForLoop(*loop, router, limits, address), endServing);
    } else {
        asio::co_spawn(first, dealConnections(acceptor, loops, router, limits, address), endServing);
    }
    runLoop(first);
    for (auto& th : threads) th.join();
    end.signal = stopped;
    return end;
}

}  // namespace server
