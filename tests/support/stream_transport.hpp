// A transport over any Asio stream, for connections in memory (Beast's test stream): no
// deadlines, no socket options; file bodies are read and written like any other bytes.
#pragma once

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <utility>

#include "http/limits.hpp"
#include "http/request.hpp"
#include "sys/io.hpp"

namespace server {

template <class Stream>
class StreamTransport {
public:
    explicit StreamTransport(Stream& stream) : stream_(stream) {}

    Stream& stream() { return stream_; }
    void expiresAt(http::Clock::time_point) {}

    // Every client in memory comes from 127.0.0.1; nothing stops it but the end of its input.
    const http::PeerAddress& source() const {
        static constexpr http::PeerAddress loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
        return loopback;
    }
    void awaitingRequest(bool) {}
    bool stopping() const { return false; }

    // Nothing is sent directly: every answer goes through the stream's writes.
    std::size_t trySend(const std::array<boost::asio::const_buffer, 2>&, bool, boost::system::error_code&) { return 0; }

    std::size_t sendFileSome(int fd, std::uint64_t& pos, std::size_t count, std::error_code& ec) {
        std::array<char, 16384> buf;
        std::size_t n = sys::preadAll(fd, buf.data(), std::min(count, buf.size()), pos, ec);
        if (ec) return 0;
        boost::system::error_code wec;
        boost::asio::write(stream_, boost::asio::buffer(buf.data(), n), wec);
        if (wec) {
            ec = wec;
            return 0;
        }
        pos += n;
        return n;
    }

    void cork(bool) {}
    boost::asio::awaitable<std::error_code> waitWritable(http::Clock::time_point) { co_return std::error_code{}; }

    boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> readSomeWithin(
        boost::asio::mutable_buffer buffer, http::ReadLimit) {
        auto [ec, n] = co_await stream_.async_read_some(buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return std::pair{ec, n};
    }

    // The peer sees the end of the stream once it has read what was written.
    void shutdownSend(boost::system::error_code&) { stream_.close(); }
    void close() { stream_.close(); }

private:
    Stream& stream_;
};

}  // namespace server
