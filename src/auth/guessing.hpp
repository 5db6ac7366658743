// Slows the guessing of the token: failed checks are counted per client address, and an address
// that fails too often gets its checks one at a time, one a second; a network that guesses from
// many addresses gets a few checks a second for all of them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "http/limits.hpp"
#include "http/request.hpp"

namespace auth {

// Each address has an allowance of failures that refills over time, as a token bucket. Once it is
// spent the address is penalised: each of its requests reserves the next check slot, at most one
// a second, and waits for it before its token is looked at, so that many connections at once
// learn no more than one. A bounded number may wait; beyond them a request is refused unchecked.
// A success, or a quiet spell long enough to refill the whole allowance, lifts the penalty.
//
// An address is a whole address, IPv6 too: every device of a home network shares one /64, so a
// penalty keyed by the network would shut out the guesser's neighbours. What a network (an IPv6
// /64; an IPv4 /24, and 127.0.0.0/8 as one since all of it is this computer) gets instead is a
// record of the failures its addresses made at full speed (those of addresses not yet
// penalised), with an allowance of its own. Once that is spent the network is hot, until a quiet
// spell refills it (a failure of one of its penalised addresses counts as activity too). While it
// is hot, the checks its addresses can get are bounded whatever their number and connections:
// - an address of it that fails loses its own allowance, so a guesser that moves to a new address
//   is penalised on its first wrong token there, as a guesser keeping its address is after its
//   burst;
// - its penalised addresses take their check slots from one schedule, one a second, so that
//   holding many addresses earns no more checks than holding one;
// - every other address of it takes its turn from a second schedule, `netSpacing` apart, with at
//   most `netWaiting` turns waiting: a guesser that takes a fresh address for every guess shares
//   those turns, and any device the server has not seen yet shares them with it.
// An address that has shown the right token, before the attack or during it, is trusted: it takes
// no turn of its network's schedules, and its failures count for itself alone (its own allowance,
// its own penalty). Trusted addresses are kept apart from the table, where only a right token can
// put one. An address that never fails is never penalised.
//
// The table of addresses and networks has a fixed size: a new record takes the place of the one
// least recently seen in its set, a hot network's last.
class GuessLimiter {
public:
    // How wrong tokens are slowed: the limits record's group.
    using Limits = limits::GuessLimits;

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

    // Whether a request from source, not penalised, must take a turn of its network's schedule
    // before its token is checked: its network is hot and the address is not trusted. Takes no
    // lock while no network is hot.
    bool waitsForNetwork(const http::PeerAddress& source, http::Clock::time_point now);

    // The time of the turn reserved for such a request, or nothing when too many turns wait
    // already: the request is then refused unchecked.
    std::optional<http::Clock::time_point> reserveNetworkTurn(const http::PeerAddress& source,
                                                              http::Clock::time_point now);

    // The outcome of a check that presented a token; reserved: the request held a penalised
    // address's slot, now freed. A success at full speed takes no lock while no network is hot.
    void checked(const http::PeerAddress& source, bool allowed, bool reserved, http::Clock::time_point now);

private:
    using Key = std::array<unsigned char, 16>;
    struct Entry {
        Key key{};
        bool used = false;
        bool net = false;  // the record of a network, not of an address
        bool penalised = false;
        bool hot = false;  // of a network: its allowance ran out, and has not refilled since
        std::uint32_t waiting = 0;
        double credit = 0;               // failures still allowed, as of `seen`
        http::Clock::time_point seen{};  // the last failure or reservation (of a network: the last refill)
        http::Clock::time_point nextSlot{};
        http::Clock::time_point nextTurn{};  // of a network: the next turn of its other addresses
    };
    static constexpr std::size_t ways = 8, trustedWays = 4;

    // The network of a source: the /64 of an IPv6 address, the /24 of an IPv4 one (127.0.0.0/8
    // for loopback), as a key apart from every address's.
    static Key netOf(const http::PeerAddress& source);
    static bool isMapped(const Key& key);    // an IPv4 address, or network, as IPv6 holds it
    Entry* setOf(const Key& key, bool net);  // the first of the set's entries
    Entry* find(const Key& key, bool net = false);
    Entry& insert(const Key& key, http::Clock::time_point now, bool net = false);
    double full(const Entry& e) const;  // the whole allowance of the record
    // Counts a failure at full speed against its network; whether the network was hot.
    bool chargeNet(const Key& net, http::Clock::time_point now);
    // The network of source, when it is hot as of now.
    Entry* hotNetOf(const http::PeerAddress& source, http::Clock::time_point now);
    void refill(Entry& e, http::Clock::time_point now) const;
    void lift(Entry& e);
    void setHot(Entry& net, bool hot);
    // The trusted addresses, as keyed fingerprints (never 0) read and written without a lock.
    std::uint64_t fingerprint(const Key& key) const;
    bool isTrusted(const Key& key) const;
    void trust(const Key& key);

    Limits limits_;
    std::uint64_t seed_[2];
    std::mutex mutex_;
    std::vector<Entry> entries_;
    std::vector<std::atomic<std::uint64_t>> trusted_;
    std::atomic<std::uint32_t> trustedNext_{0};  // which way of a full set a new trusted address takes
    std::atomic<std::size_t> penalisedCount_{0};
    std::atomic<std::size_t> hotCount_{0};
};

}  // namespace auth
