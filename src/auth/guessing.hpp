// Slows the guessing of the token: failed checks are counted per client address, and an address
// that fails too often gets its checks one at a time, one a second.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "messages/limits.hpp"
#include "messages/request.hpp"

namespace auth {

// Each address has an allowance of failures that refills over time, as a token bucket. Once it is
// spent the address is penalised: each of its requests reserves the next check slot, at most one
// a second, and waits for it before its token is looked at, so that many connections at once
// learn no more than one. A bounded number may wait; beyond them a request is refused unchecked.
// A success, or a quiet spell long enough to refill the whole allowance, lifts the penalty.
//
// An address is a whole address, IPv6 too: every device of a home network shares one /64, so a
// penalty keyed by the /64 would shut out the guesser's neighbours. What a /64 gets instead is a
// record of the failures its addresses made at full speed (those of addresses not yet penalised),
// with an allowance of its own. Once that is spent the /64 is hot, until a quiet spell refills it
// (a failure of one of its penalised addresses counts as activity too). While it is hot:
// - an address of it that fails loses its own allowance, so a guesser that moves to a new address
//   is penalised on its first wrong token there, as a guesser keeping its address is after its
//   burst;
// - its penalised addresses take their check slots from one schedule, so that holding many
//   addresses earns no more checks than holding one (a neighbour that fails meanwhile shares it);
// - the first check of an address the table does not know waits a short pause, less than a
//   second, so that a guesser taking a fresh address for every guess gets no more checks a second
//   than its connections allow. A neighbour pays that pause once: an address that shows the right
//   token is remembered as trusted, kept before others in the table, and checked at once from
//   then on. An address that never fails is never penalised.
//
// The table of addresses and /64s has a fixed size: a new record takes the place of the one least
// recently seen in its set, a trusted address's last.
class GuessLimiter {
public:
    struct Limits {
        double allowance = 10;                    // failures an address may make in a burst
        double netAllowance = 10;                 // full-speed failures of one IPv6 /64's addresses
        std::chrono::milliseconds refill{1000};   // time for one more failure to be allowed
        std::chrono::milliseconds spacing{1000};  // between two checks of a penalised address
        std::chrono::milliseconds pause{500};     // before the first check of an unknown address of a hot /64
        std::uint32_t waiting = 8;                // requests of a penalised address waiting at once
        std::size_t addresses = 4096;             // addresses and /64s remembered, in sets of 8
    };

    GuessLimiter() : GuessLimiter(Limits{}) {}
    explicit GuessLimiter(Limits limits);
    GuessLimiter(const GuessLimiter&) = delete;
    GuessLimiter& operator=(const GuessLimiter&) = delete;

    // Whether requests from source must wait for a check slot. Takes no lock while no address is
    // penalised.
    bool penalised(const http::PeerAddress& source, http::Clock::time_point now);

    // The time of the check slot reserved for a request from a penalised address, or nothing when
    // too many of its requests wait already: the request is then refused unchecked.
    std::optional<http::Clock::time_point> reserve(const http::PeerAddress& source, http::Clock::time_point now);

    // For a request from an address that is not penalised: when its token may be checked, if not
    // at once. That is after the pause, for an address the table does not know whose /64 is hot.
    // Takes no lock while no /64 is hot.
    std::optional<http::Clock::time_point> pauseBefore(const http::PeerAddress& source, http::Clock::time_point now);

    // The outcome of a check that presented a token; reserved: the request held a slot, now freed.
    // A success at full speed takes no lock while no /64 is hot.
    void checked(const http::PeerAddress& source, bool allowed, bool reserved, http::Clock::time_point now);

private:
    using Key = std::array<unsigned char, 16>;
    struct Entry {
        Key key{};
        bool used = false;
        bool net = false;  // the record of an IPv6 /64, not of an address
        bool penalised = false;
        bool hot = false;      // of a /64: its allowance ran out, and has not refilled since
        bool trusted = false;  // of an address: it showed the right token while its /64 was hot
        std::uint32_t waiting = 0;
        double credit = 0;               // failures still allowed, as of `seen`
        http::Clock::time_point seen{};  // the last failure or reservation (of a /64: the last refill)
        http::Clock::time_point nextSlot{};
    };
    static constexpr std::size_t ways = 8;

    // The /64 of an IPv6 source; nothing for an IPv4 one, whose address is the client's own.
    static std::optional<Key> netOf(const http::PeerAddress& source);
    Entry* setOf(const Key& key, bool net);  // the first of the set's entries
    Entry* find(const Key& key, bool net = false);
    Entry& insert(const Key& key, http::Clock::time_point now, bool net = false);
    // Counts a failure at full speed against its /64; whether the /64 was hot.
    bool chargeNet(const Key& net, http::Clock::time_point now);
    // The /64 of source, when it is hot as of now.
    Entry* hotNetOf(const http::PeerAddress& source, http::Clock::time_point now);
    void refill(Entry& e, http::Clock::time_point now) const;
    void lift(Entry& e);
    void setHot(Entry& net, bool hot);

    Limits limits_;
    std::uint64_t seed_[2];
    std::mutex mutex_;
    std::vector<Entry> entries_;
    std::atomic<std::size_t> penalisedCount_{0};
    std::atomic<std::size_t> hotCount_{0};
};

}  // namespace auth
