#include "server/socket_transport.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <memory>

namespace server {
namespace {

namespace asio = boost::asio;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

SocketTransport::SocketTransport(asio::ip::tcp::socket socket, LoopConnections* loop)
    : stream_(std::move(socket)), readTimer_(stream_.get_executor()), loop_(loop) {
    boost::system::error_code ignored;
    stream_.socket().non_blocking(true, ignored);  // sends try a direct send first
    auto peer = stream_.socket().remote_endpoint(ignored).address();
    source_ = peer.is_v6() ? peer.to_v6().to_bytes()
                           : asio::ip::make_address_v6(asio::ip::v4_mapped, peer.to_v4()).to_bytes();
    if (loop_) {
        next_ = loop_->first_;
        if (next_) next_->prev_ = this;
        loop_->first_ = this;
        loop_->open_.fetch_add(1, std::memory_order_relaxed);
    }
}

SocketTransport::~SocketTransport() {
    if (!loop_) return;
    if (prev_)
        prev_->next_ = next_;
    else
        loop_->first_ = next_;
    if (next_) next_->prev_ = prev_;
    loop_->open_.fetch_sub(1, std::memory_order_relaxed);
}

void LoopConnections::stop() {
    stopping_ = true;
    for (SocketTransport* c = first_; c; c = c->next_) {
        if (c->awaiting_)
            c->stream_.cancel();
        else if (c->readWatch_ && c->readWatch_->limit.yieldsToStop)
            c->stopReading();
    }
}

std::size_t SocketTransport::trySend(const std::array<asio::const_buffer, 2>& parts, bool more,
                                     boost::system::error_code& ec) {
    return stream_.socket().send(parts, more ? MSG_MORE : 0, ec);
}

std::size_t SocketTransport::sendFileSome(int fd, std::uint64_t& pos, std::size_t count, std::error_code& ec) {
    auto offset = static_cast<off_t>(pos);
    for (;;) {
        ssize_t n = ::sendfile(stream_.socket().native_handle(), fd, &offset, count);
        if (n >= 0) {
            pos = static_cast<std::uint64_t>(offset);
            return static_cast<std::size_t>(n);
        }
        if (errno == EINTR) continue;
        ec = std::error_code(errno, std::system_category());
        return 0;
    }
}

// TCP_CORK holds the socket's segments back until they are full; taking it off pushes the last
// partial segment at once.
void SocketTransport::cork(bool on) {
    int value = on ? 1 : 0;
    ::setsockopt(stream_.socket().native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

// The flag lives only as long as the caller keeps it, and the timer's handler runs on this
// connection's own loop, so the handler either finds the operation still pending or finds
// nothing to do.
std::shared_ptr<bool> SocketTransport::cancelAt(asio::steady_timer& timer, http::Clock::time_point deadline) {
    auto expired = std::make_shared<bool>(false);
    timer.expires_at(deadline);
    timer.async_wait([weak = std::weak_ptr<bool>(expired), &sock = stream_.socket()](boost::system::error_code ec) {
        auto flag = weak.lock();
        if (ec || !flag) return;
        *flag = true;
        sock.cancel(ec);
    });
    return expired;
}

asio::awaitable<std::error_code> SocketTransport::waitWritable(http::Clock::time_point deadline) {
    asio::steady_timer timer(stream_.get_executor());
    auto expired = cancelAt(timer, deadline);
    auto [ec] = co_await stream_.socket().async_wait(asio::ip::tcp::socket::wait_write, tuple);
    timer.cancel();
    if (*expired) co_return std::make_error_code(std::errc::timed_out);
    co_return ec;
}

// Unlike the stream's own time-out, which closes the socket, a read that waits too long only
// fails, so that the request can still be answered. The timer runs on this connection's own
// loop, so its handler finds the read either pending or not started. Time between reads, while
// the handler works on what came, is not counted against the client.
asio::awaitable<std::pair<boost::system::error_code, std::size_t>> SocketTransport::readSomeWithin(
    asio::mutable_buffer buffer, http::ReadLimit limit) {
    if (!readWatch_) readWatch_ = std::make_shared<ReadWatch>();
    ReadWatch& watch = *readWatch_;
    const auto timedOut = boost::system::error_code(boost::beast::error::timeout);
    if (watch.limit != limit) {
        watch.limit = limit;
        watch.expired = false;
    }
    if (watch.expired || (limit.yieldsToStop && stopping())) co_return std::pair{timedOut, std::size_t{0}};
    watch.waitingSince = http::Clock::now();
    if (watch.waitingSince >= limit.latest) co_return std::pair{timedOut, std::size_t{0}};
    if (!watch.armed || watch.due() < readTimer_.expiry()) armReadWatch();
    stream_.expires_never();
    watch.reading = true;
    auto [ec, n] = co_await stream_.async_read_some(buffer, tuple);
    watch.reading = false;
    if (watch.expired) co_return std::pair{timedOut, n};
    co_return std::pair{ec, n};
}

void SocketTransport::armReadWatch() {
    ReadWatch& watch = *readWatch_;
    watch.armed = true;
    readTimer_.expires_at(watch.due());
    readTimer_.async_wait([this, weak = std::weak_ptr<ReadWatch>(readWatch_)](boost::system::error_code ec) {
        auto w = weak.lock();
        if (ec || !w) return;
        w->armed = false;
        // Between reads nothing is due; the next read sets the timer again.
        if (!w->reading) return;
        if (http::Clock::now() < w->due()) {
            armReadWatch();
            return;
        }
        w->expired = true;
        stream_.socket().cancel(ec);
    });
}

void SocketTransport::stopReading() {
    if (!readWatch_ || !readWatch_->reading) return;
    readWatch_->expired = true;
    boost::system::error_code ignored;
    stream_.socket().cancel(ignored);
}

void SocketTransport::shutdownSend(boost::system::error_code& ec) {
    stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

void SocketTransport::close() {
    boost::system::error_code ignored;
    stream_.socket().close(ignored);
}

}  // namespace server
