// One event loop's own hold on the shared listening socket: registered in the loop's reactor so
// that the kernel wakes a single waiting loop for a new connection (EPOLLEXCLUSIVE).
#pragma once

#include <boost/asio/basic_socket.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace server {

// A duplicate of the listening descriptor, waited on by one loop. A loop that is busy is not
// waiting, so the kernel wakes one that sleeps: connections gather on the loops already awake
// while they keep up, and go to the others once they do not.
class LoopAcceptor : public boost::asio::basic_socket<boost::asio::ip::tcp> {
public:
    explicit LoopAcceptor(boost::asio::io_context& context);

    // Takes a duplicate of `listening` and registers it in the loop's reactor for exclusive
    // wake-ups. EINVAL: the kernel has no exclusive wake-ups (before Linux 4.5).
    boost::system::error_code open(int listening, const boost::asio::ip::tcp& protocol);

    // Takes one waiting connection without blocking, as a socket of this loop. would_block when
    // none waits; the connection is closed when the loop cannot take it.
    boost::system::error_code accept(boost::asio::ip::tcp::socket& peer);

private:
    boost::asio::ip::tcp protocol_ = boost::asio::ip::tcp::v4();
};

}  // namespace server
