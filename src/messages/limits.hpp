// What a request and its connection are held to: how long a client may hold the server without
// progress, and how large a header block may be.
#pragma once

#include <chrono>
#include <cstddef>

namespace http {

// The clock of every deadline and time-out, and of the guess limiter's counts: it never jumps.
using Clock = std::chrono::steady_clock;

// Time-outs bound what a client can hold without progress, never a transfer that is moving: a
// phone on Wi-Fi takes minutes over a video.
struct Timeouts {
    std::chrono::milliseconds header{15000};     // from the start of a request to the end of its header
    std::chrono::milliseconds bodyStall{15000};  // the longest wait for the next bytes of a body
    // The same for a body whose request its handler trusts (it passed the token check): long
    // enough for a phone whose screen locks for a moment to wake and go on with its upload.
    std::chrono::milliseconds trustedBodyStall{60000};
    std::chrono::milliseconds sendStall{60000};  // the longest an answer's send may make no progress
    std::chrono::milliseconds idle{60000};       // between an answer and the next request
};

// When a read of a body gives up: no byte for `stall`, or `latest` passed, whichever comes first;
// also when the server stops, for a body that yields to the stop.
struct ReadLimit {
    Clock::duration stall;
    Clock::time_point latest = Clock::time_point::max();
    bool yieldsToStop = false;

    bool operator==(const ReadLimit&) const = default;
};

// The longest header block, request line and fields: 1 MiB and an allowance. A part's header in a
// multipart body is held to the same.
inline constexpr std::size_t headerLimit = 1048576 + 4096;

}  // namespace http
