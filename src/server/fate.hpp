// What becomes of a connection after a request: decided from what happened, in one place.
#pragma once

#include <cstdint>
#include <optional>

namespace server {

// What happened to one request, as far as its connection is concerned.
struct RequestFacts {
    bool clientKeepsAlive = true;           // HTTP/1.1 without "Connection: close", or HTTP/1.0 with keep-alive
    bool handlerCloses = false;             // the handler asked for the connection to end
    bool closeAnnounced = false;            // the answer's header said "Connection: close"
    bool expectWaiting = false;             // the client waits for a "100 Continue" that was not sent
    bool bodyDone = false;                  // the body was read to its end
    bool bodyFailed = false;                // reading the body failed: malformed, timed out or cut off
    std::optional<std::uint64_t> bodyLeft;  // unread body bytes, where the framing tells them
    bool answerBroken = false;              // a write failed, or the answer ended short of its length
    bool drainFailed = false;               // the rest of the body could not be read and dropped
};

enum class Fate {
    keepOpen,           // read the next request
    drainThenKeepOpen,  // read and drop the rest of the body, then read the next request
    close,              // stop sending and close
    closeLingering,     // stop sending, read and drop what the client still sends for a moment, close
    drop,               // close at once: the connection is of no further use
};

// drainLimit: the most unread body an answer may leave and still keep the connection, the rest
// drained (ConnectionLimits).
Fate decideFate(const RequestFacts& facts, std::uint64_t drainLimit);

inline bool staysOpen(Fate fate) {
    return fate == Fate::keepOpen || fate == Fate::drainThenKeepOpen;
}

}  // namespace server
