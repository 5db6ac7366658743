// Every limit and size the server holds itself and its clients to, each given once with its reason:
// one record, filled in main and handed down, each layer taking its group. Plain data below every
// layer that takes a group, the store included.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace limits {

inline constexpr std::size_t KiB = 1024;
inline constexpr std::size_t MiB = 1024 * KiB;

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

// How a connection reads, sends and ends.
struct ConnectionLimits {
    // A file body at least this large goes out corked: full segments, the tail pushed when it ends.
    std::uint64_t corkThreshold = 64 * KiB;
    // Room the read buffer gets while a body is read: large reads mean few system calls.
    std::size_t bodyReadSize = 64 * KiB;
    // The most a chunked body may carry outside its data at one place (a chunk-size line with its
    // extensions, or the trailer fields), so that the framing cannot grow the read buffer.
    std::size_t framingLimit = 16 * KiB;
    // An answer that leaves more unread body than this closes the connection: dropping more costs
    // more than a new connection.
    std::uint64_t drainLimit = 256 * KiB;
    // How long a closing connection keeps reading what the client still sends, so that the client
    // sees the answer instead of a reset.
    std::chrono::milliseconds linger{2000};
    // How long a stopping server lets the requests in flight go on: a service manager waits longer.
    std::chrono::milliseconds stopGrace{10000};
};

// The longest header block, request line and fields: 1 MiB and an allowance. A part's header in a
// multipart body is held to the same. Compile-time, as the multipart reader's default.
inline constexpr std::size_t headerLimit = MiB + 4 * KiB;

// What request headers may hold. Each request has an allowance of its own (a browser's header
// with its cookies); beyond it, requests draw on a budget shared by all connections, so that a
// flood of large headers from strangers never refuses an ordinary one.
struct HeaderLimits {
    std::size_t limit = headerLimit;
    std::size_t allowance = 8 * KiB;
    // The most room the read buffer has beyond a header's bytes while the header arrives; not
    // charged, so many unfinished headers cost at most the budget plus allowance and this much each.
    std::size_t readStep = 8 * KiB;
    // Shared by all connections: what a flood of large headers may hold at once.
    std::size_t sharedBudget = 64 * MiB;
};

// How bodies are read on their way to the worker pool.
struct BodyLimits {
    // A body read buffer: large enough that one hand-over to the pool carries much.
    std::size_t readPiece = 256 * KiB;
    // Read buffers a thread keeps for its next bodies rather than mapping and zeroing fresh ones.
    std::size_t keptBuffers = 8;
    // How much of a form upload's file is written before the device is set to writing it: the
    // flush before the answer then finds little left, and large steps keep the calls few.
    std::uint64_t formWriteback = 8 * MiB;
};

// The shared text of "/paste".
struct PasteLimits {
    std::size_t text = MiB;  // the longest text: a page of notes or a link, not a file
    // Room a form's framing and other fields may take in a body beside its text.
    std::size_t formAllowance = 64 * KiB;
    std::size_t readPiece = 32 * KiB;  // its body read buffer: a paste is small
};

// What a multipart form may hold, whatever the cap on its bytes.
struct MultipartLimits {
    std::size_t maxParts = 1000;               // parts of one form: a large folder's files
    std::size_t headerFieldAllowance = 10000;  // header fields of the parts kept, all together
    std::size_t maxHeaderBytes = headerLimit;  // per part, as for a request header
    std::size_t maxBoundary = 4096;            // far beyond any browser's boundary
};

// Resumable uploads.
struct ResumableLimits {
    std::size_t maxPartial = 64;  // incomplete uploads waiting at once: each holds space
    // How long an upload is kept without progress (a finished one's record as long after its last
    // byte): a day lets a phone come back after a night.
    std::chrono::seconds lifetime = std::chrono::hours(24);
    std::size_t maxMetadata = 8 * KiB;  // the longest Upload-Metadata value kept with an upload
    // Written bytes between two starts of writeback: every request's answer waits for a flush of
    // what it brought, and clients send a few MiB per request, so the step is smaller than a form's.
    std::uint64_t writeback = MiB;
    // How long a request waits for another one of this process to let an upload go, and how often
    // it looks: the other flushes what it received first.
    std::chrono::milliseconds takeOverWait{5000};
    std::chrono::milliseconds takeOverStep{20};
};

// How wrong tokens are slowed (see auth::GuessLimiter).
struct GuessLimits {
    double allowance = 10;                      // failures an address may make in a burst
    double netAllowance = 10;                   // full-speed failures of one IPv6 /64's addresses
    double netAllowance4 = 64;                  // of one IPv4 network's addresses
    std::chrono::milliseconds refill{1000};     // time for one more failure to be allowed
    std::chrono::milliseconds spacing{1000};    // between two checks of a penalised address
    std::chrono::milliseconds netSpacing{250};  // between two turns of a hot network's other addresses
    std::uint32_t waiting = 8;                  // requests of a penalised address waiting at once
    std::uint32_t netWaiting = 16;              // turns of a hot network's other addresses waiting at once
    std::size_t addresses = 4096;               // addresses and networks remembered, in sets of 8
    std::size_t trusted = 4096;                 // trusted addresses remembered, in sets of 4
};

// The whole record. The defaults are the server's; tests build their own.
struct Limits {
    Timeouts timeouts;
    ConnectionLimits connection;
    HeaderLimits header;
    BodyLimits bodies;
    PasteLimits paste;
    MultipartLimits forms;
    ResumableLimits resumable;
    GuessLimits guessing;
};

}  // namespace limits
