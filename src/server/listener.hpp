// The HTTP/1.1 server's listener: one coroutine per connection on an io_context run by one thread
// per processor the process may use.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <system_error>
#include <type_traits>

#include "http/limits.hpp"
#include "sys/errors.hpp"

namespace server {

class Router;

// Why the listener cannot go on, where the system gives no reason of its own.
enum class ListenerError {
    missingPort = 1,  // the listen address has no ":port"
    unknownPort,      // the port is not a number
    invalidPort,      // the port is a number outside 0 to 65535
    internal,         // the accept loop ended by an exception
    notListening,     // the descriptor handed over is not a listening TCP socket
};
// The category of ListenerError and the message of each value, in order.
constexpr auto errorTexts(ListenerError) {
    return sys::ErrorTexts{
        "listener",
        {"missing port in address", "unknown port", "invalid port", "internal error", "not a listening TCP socket"}};
}
using sys::make_error_code;

// The errors of getaddrinfo (its EAI_ codes), their texts begun in lower case.
const std::error_category& lookupCategory();

// How serving ended.
struct ServingEnd {
    // Why the listener failed; no error after a stop.
    std::error_code error;
    // What the listener was doing when it failed, naming the operation, network and address
    // ("listen tcp :80: bind").
    std::string doing;
    // The signal that stopped the server (SIGINT or SIGTERM), or 0.
    int signal = 0;

    // The failure in one line: "listen tcp :80: bind: permission denied". System errors read as
    // the program's other messages do (sys::errnoText).
    std::string message() const;
};

// A listening socket the service manager handed over (LISTEN_PID and LISTEN_FDS), or none.
struct HandedSocket {
    int fd = -1;          // -1: none was handed over
    int family = 0;       // AF_INET or AF_INET6
    std::string address;  // where it listens, as "host:port" ("[::]:8088" for IPv6)
};

// Takes the socket a service manager hands over as descriptor 3 when LISTEN_PID names this process
// and LISTEN_FDS is 1 or more, and unsets both variables so that no child takes it for its own.
// Leaves handed.fd at -1 when none was handed over; fails when descriptor 3 is not a listening TCP
// stream socket.
std::error_code takeHandedSocket(HandedSocket& handed);

// Listens on `listen` ("host:port") and serves until the listener fails or SIGINT or SIGTERM
// arrives. On the signal it stops accepting, closes the connections waiting for a request, lets
// the requests in flight finish for up to the limits' stop grace and returns; from the signal on,
// the signals' default actions are back, so that a second one ends the process at once. With a
// handed socket, serves on it instead and `listen` is not used. The limits outlive the serving.
ServingEnd serve(const std::string& listen, const Router& router, const http::Limits& limits = {},
                 const HandedSocket& handed = {});

}  // namespace server
