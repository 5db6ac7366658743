// What a request and its connection are held to: the clock of their deadlines, and the groups of
// the limits record the HTTP layers take.
#pragma once

#include <chrono>
#include <cstddef>

#include "limits/limits.hpp"

namespace http {

// The clock of every deadline and time-out, and of the guess limiter's counts: it never jumps.
using Clock = std::chrono::steady_clock;

// The limits record's groups the HTTP layers take (limits/limits.hpp).
using limits::ConnectionLimits;
using limits::HeaderLimits;
using limits::Limits;
using limits::Timeouts;

// When a read of a body gives up: no byte for `stall`, or `latest` passed, whichever comes first;
// also when the server stops, for a body that yields to the stop.
struct ReadLimit {
    Clock::duration stall;
    Clock::time_point latest = Clock::time_point::max();
    bool yieldsToStop = false;

    bool operator==(const ReadLimit&) const = default;
};

using limits::headerLimit;

}  // namespace http
