// The transport of a served connection: a TCP socket with deadlines, direct non-blocking sends,
// sendfile(2) and corking.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <system_error>
#include <utility>

#include "http/limits.hpp"
#include "http/request.hpp"

namespace server {

class SocketTransport;

// The connections of one event loop, so that a stopping server can end them: those waiting for a
// request close at once, the others after the request they are serving; a body that yields to the
// stop is given up at once. Touched only on the loop's thread, but for the count.
class LoopConnections {
public:
    LoopConnections() = default;
    LoopConnections(const LoopConnections&) = delete;
    LoopConnections& operator=(const LoopConnections&) = delete;

    void stop();
    bool stopping() const { return stopping_; }
    // Connections still open on the loop; read from any thread.
    std::size_t open() const { return open_.load(std::memory_order_relaxed); }

private:
    friend class SocketTransport;
    SocketTransport* first_ = nullptr;
    bool stopping_ = false;
    std::atomic<std::size_t> open_{0};
};

class SocketTransport {
public:
    // A transport on a loop's list of connections (none: a connection no stop reaches).
    explicit SocketTransport(boost::asio::ip::tcp::socket socket, LoopConnections* loop = nullptr);
    ~SocketTransport();
    SocketTransport(const SocketTransport&) = delete;
    SocketTransport& operator=(const SocketTransport&) = delete;

    // The client's address, read once when the connection is accepted.
    const http::PeerAddress& source() const { return source_; }

    // While the connection waits for the first bytes of a request, a stop closes it at once.
    void awaitingRequest(bool on) { awaiting_ = on; }
    bool stopping() const { return loop_ && loop_->stopping_; }

    boost::beast::tcp_stream& stream() { return stream_; }
    void expiresAt(http::Clock::time_point deadline) { stream_.expires_at(deadline); }

    std::size_t trySend(const std::array<boost::asio::const_buffer, 2>& parts, bool more,
                        boost::system::error_code& ec);
    std::size_t sendFileSome(int fd, std::uint64_t& pos, std::size_t count, std::error_code& ec);
    void cork(bool on);
    boost::asio::awaitable<std::error_code> waitWritable(http::Clock::time_point deadline);
    boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> readSomeWithin(
        boost::asio::mutable_buffer buffer, http::ReadLimit limit);

    // Wakes a body read that waits: it fails as if its limit had passed.
    void stopReading();

    void shutdownSend(boost::system::error_code& ec);
    void close();

private:
    // Cancels the socket's pending operation (without closing the socket) if it is still
    // pending at the deadline; the flag tells whether that happened.
    std::shared_ptr<bool> cancelAt(boost::asio::steady_timer& timer, http::Clock::time_point deadline);

    boost::beast::tcp_stream stream_;
    // The watch over body reads. A large body takes thousands of reads, and arming a timer may
    // cost a system call, so reads only note when they wait; the timer, once armed, checks that
    // when it fires and sets itself again for the time the current wait runs out. The timer's
    // handler holds only a weak reference, so that it touches nothing once the transport is gone.
    struct ReadWatch {
        http::ReadLimit limit{};
        http::Clock::time_point waitingSince{};  // when the pending read started, or its last bytes came
        bool armed = false;                      // the timer is set
        bool reading = false;                    // a body read is pending: what the timer cancels
        bool expired = false;                    // a read waited past the limit
        http::Clock::time_point due() const { return std::min(waitingSince + limit.stall, limit.latest); }
    };
    void armReadWatch();
    boost::asio::steady_timer readTimer_;
    std::shared_ptr<ReadWatch> readWatch_;

    http::PeerAddress source_{};
    LoopConnections* loop_;
    SocketTransport* prev_ = nullptr;
    SocketTransport* next_ = nullptr;
    bool awaiting_ = false;
    friend class LoopConnections;
};

}  // namespace server
