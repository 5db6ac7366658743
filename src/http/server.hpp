// The HTTP/1.1 server: one coroutine per connection on an io_context run by one thread per core.
#pragma once

#include <chrono>
#include <string>

namespace http {

class Router;

struct Timeouts {
    std::chrono::milliseconds read{15000};   // from the start of a request to the end of its body
    std::chrono::milliseconds write{60000};  // from the end of the request header to the end of the answer
    std::chrono::milliseconds idle{60000};   // between an answer and the next request
};

inline constexpr std::size_t headerLimit = 1048576 + 4096;

// Listens on `listen` ("host:port") and serves until the listener fails. Returns the error,
// naming the operation, network and address ("listen tcp :80: bind: permission denied").
std::string serve(const std::string& listen, const Router& router, const Timeouts& timeouts = {});

}  // namespace http
