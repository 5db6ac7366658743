// One connection served over a real loopback TCP socket, the socket transport and all, against a
// scripted peer that writes its request in pieces with pauses and reads the answer the same way.
// For the tests of time-outs and slow peers and for the connection fuzz target: the paths that
// an in-memory stream never reaches (direct sends, sendfile, corking, deadlines).
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "server/connection.hpp"
#include "server/socket_transport.hpp"

namespace server {

// How the peer behaves. Pauses are waits between two pieces.
struct PeerScript {
    std::size_t writePiece = 0;  // bytes a write (0: all at once)
    std::chrono::microseconds writePause{0};
    // Writing stops after this many bytes, the connection left open; otherwise the peer ends its
    // sending once it has written everything.
    std::size_t writeStopAfter = std::numeric_limits<std::size_t>::max();
    std::size_t readPiece = 65536;  // bytes a read at most
    std::chrono::microseconds readPause{0};
    std::size_t readStopAfter = std::numeric_limits<std::size_t>::max();  // then it stops reading...
    std::chrono::microseconds readStop{0};                                // ...for this long
    int receiveBuffer = 0;  // the peer's receive buffer and the server's send buffer (0: the system's)
    std::chrono::milliseconds giveUp{10000};  // the whole conversation ends by then
};

struct SocketConversation {
    std::string output;        // everything the peer read
    bool ended = false;        // the server's side ran to its end
    bool closed = false;       // the peer saw the connection end
    bool gaveUp = false;       // the time given ran out, and both ends were closed
    std::exception_ptr error;  // what the request path threw, if anything
};

// Throws only when the loopback connection cannot be made (no descriptor left, say).
inline SocketConversation converseOverSocket(const Router& router, std::string_view input, const PeerScript& script,
                                             const http::Timeouts& timeouts) {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    http::Limits limits;
    limits.timeouts = timeouts;
    asio::io_context ioc(1);
    SocketConversation result;

    // Connected on the loop rather than by a blocking connect() and accept(), which a signal
    // whose handler does not restart system calls (a fuzzer's timer) fails with EINTR.
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    tcp::socket peer(ioc), served(ioc);
    boost::system::error_code connected, accepted;
    peer.async_connect(acceptor.local_endpoint(), [&](boost::system::error_code ec) { connected = ec; });
    acceptor.async_accept(served, [&](boost::system::error_code ec) { accepted = ec; });
    ioc.run();
    ioc.restart();
    if (connected) throw boost::system::system_error(connected, "connect");
    if (accepted) throw boost::system::system_error(accepted, "accept");
    peer.set_option(tcp::no_delay(true));
    served.set_option(tcp::no_delay(true));
    if (script.receiveBuffer > 0) {
        peer.set_option(asio::socket_base::receive_buffer_size(script.receiveBuffer));
        served.set_option(asio::socket_base::send_buffer_size(script.receiveBuffer));
    }
    SocketTransport transport(std::move(served));

    asio::steady_timer giveUp(ioc, script.giveUp);
    auto wait = [&ioc](std::chrono::microseconds d) -> asio::awaitable<void> {
        if (d.count() == 0) co_return;
        asio::steady_timer timer(ioc, d);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    };

    auto writer = [&]() -> asio::awaitable<void> {
        std::size_t sent = 0;
        const std::size_t end = std::min(input.size(), script.writeStopAfter);
        while (sent < end) {
            std::size_t n = std::min(end - sent, script.writePiece ? script.writePiece : end);
            auto [ec, written] = co_await asio::async_write(peer, asio::buffer(input.data() + sent, n), tuple);
            if (ec) co_return;
            sent += written;
            if (sent < end) co_await wait(script.writePause);
        }
        boost::system::error_code ignored;
        if (sent == input.size()) peer.shutdown(tcp::socket::shutdown_send, ignored);
    };

    auto reader = [&]() -> asio::awaitable<void> {
        std::vector<char> buf(std::max<std::size_t>(script.readPiece, 1));
        bool stopped = false;
        for (;;) {
            if (!stopped && result.output.size() >= script.readStopAfter) {
                stopped = true;
                co_await wait(script.readStop);
            }
            std::size_t want = buf.size();
            if (!stopped) want = std::min(want, script.readStopAfter - result.output.size());
            auto [ec, n] = co_await peer.async_read_some(asio::buffer(buf.data(), want), tuple);
            result.output.append(buf.data(), n);
            if (ec) {
                result.closed = true;
                break;
            }
            co_await wait(script.readPause);
        }
        // Gone, as a client goes once it has its answer: the server stops lingering.
        boost::system::error_code ignored;
        peer.close(ignored);
        giveUp.cancel();
    };

    asio::co_spawn(ioc, serveConnection(transport, router, limits), [&](const std::exception_ptr& e) {
        result.ended = true;
        result.error = e;
    });
    asio::co_spawn(ioc, writer(), asio::detached);
    asio::co_spawn(ioc, reader(), asio::detached);
    // Past the time given, both ends are closed: every side's operations fail and end.
    giveUp.async_wait([&](boost::system::error_code ec) {
        if (ec) return;
        result.gaveUp = true;
        peer.close(ec);
        transport.close();
    });
    ioc.run();
    return result;
}

}  // namespace server
