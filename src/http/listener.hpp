// The HTTP/1.1 server's listener: one coroutine per connection on an io_context run by one thread
// per core; and the time-outs and limits its connections are served under.
#pragma once

#include <chrono>
#include <string>

namespace http {

class Router;

// Time-outs bound what a client can hold without progress, never a transfer that is moving: a
// phone on Wi-Fi takes minutes over a video.
struct Timeouts {
    std::chrono::milliseconds header{15000};     // from the start of a request to the end of its header
    std::chrono::milliseconds bodyStall{15000};  // the longest wait for the next bytes of a body
    std::chrono::milliseconds sendStall{60000};  // the longest an answer's send may make no progress
    std::chrono::milliseconds idle{60000};       // between an answer and the next request
};

// When a read of a body gives up: no byte for `stall`, or `latest` passed, whichever comes first.
struct ReadLimit {
    std::chrono::steady_clock::duration stall;
    std::chrono::steady_clock::time_point latest = std::chrono::steady_clock::time_point::max();

    bool operator==(const ReadLimit&) const = default;
};

inline constexpr std::size_t headerLimit = 1048576 + 4096;

// How long a stopping server lets the requests in flight go on.
inline constexpr std::chrono::seconds stopGrace{10};

// How serving ended.
struct Served {
    // The listener's failure, naming the operation, network and address ("listen tcp :80: bind:
    // permission denied"); empty after a stop.
    std::string error;
    // The signal that stopped the server (SIGINT or SIGTERM), or 0.
    int signal = 0;
};

// Listens on `listen` ("host:port") and serves until the listener fails or SIGINT or SIGTERM
// arrives. On the signal it stops accepting, closes the connections waiting for a request, lets
// the requests in flight finish for up to stopGrace and returns; from the signal on, the signals'
// default actions are back, so that a second one ends the process at once.
Served serve(const std::string& listen, const Router& router, const Timeouts& timeouts = {});

}  // namespace http
