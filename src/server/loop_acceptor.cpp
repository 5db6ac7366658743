// Registers a loop's duplicate of the listening socket in the loop's own epoll with EPOLLEXCLUSIVE,
// and takes connections from it with accept4.
#include "server/loop_acceptor.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/error.hpp>
#include <cerrno>

namespace server {
namespace {

namespace asio = boost::asio;
using Reactor = asio::detail::epoll_reactor;

boost::system::error_code lastError() {
    return {errno, asio::error::get_system_category()};
}

// The reactor keeps its epoll descriptor to itself, and an exclusive wake-up only works in the
// epoll that the loop's thread sleeps in: an epoll of our own nested in it wakes every loop. An
// explicit instantiation may name a private member, so this hands it out once, checked at compile
// time against the Asio in use.
template <int Reactor::*Member>
struct EpollOf {
    friend int reactorEpoll(Reactor& reactor) { return reactor.*Member; }
};
int reactorEpoll(Reactor& reactor);
template struct EpollOf<&Reactor::epoll_fd_>;

}  // namespace

LoopAcceptor::LoopAcceptor(asio::io_context& context) : basic_socket(context) {}

boost::system::error_code LoopAcceptor::open(int listening, const asio::ip::tcp& protocol) {
    protocol_ = protocol;
    const int fd = ::fcntl(listening, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return lastError();
    boost::system::error_code ec;
    assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        return ec;
    }
    // Shared by every loop's duplicate: accept4 must never wait for a connection another loop took.
    non_blocking(true, ec);
    if (ec) return ec;
    // Asio registered the descriptor for all its sockets' events, EPOLLPRI among them, which an
    // exclusive wake-up refuses: it is registered again, edge-triggered as Asio expects, for the
    // same state so that the loop's waits on it complete as before.
    const int epoll = reactorEpoll(asio::use_service<Reactor>(asio::query(get_executor(), asio::execution::context)));
    epoll_event event{};
    event.events = EPOLLIN | EPOLLEXCLUSIVE | EPOLLET;
    event.data.ptr = impl_.get_implementation().reactor_data_;
    if (::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, &event) != 0 || ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
        ec = lastError();
        boost::system::error_code ignored;
        close(ignored);
    }
    return ec;
}

boost::system::error_code LoopAcceptor::accept(asio::ip::tcp::socket& peer) {
    const int fd = ::accept4(native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return errno == EAGAIN ? asio::error::would_block : lastError();
    boost::system::error_code ec;
    peer.assign(protocol_, fd, ec);
    if (ec) ::close(fd);
    return ec;
}

}  // namespace server
