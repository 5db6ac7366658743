// The limiter of token guesses, on a clock the test moves: the allowance, the penalty's check
// slots, the bound on waiting requests, what lifts the penalty, a network's shared turns and the
// bound on its checks, and the bounded table.
#include "auth/guessing.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <queue>

namespace {

using auth::GuessLimiter;
using std::chrono::milliseconds;
using std::chrono::seconds;

http::PeerAddress v4(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
    return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

http::PeerAddress v6(std::uint16_t net, std::uint16_t host) {
    http::PeerAddress a{0x20, 0x01, 0x0d, 0xb8};
    a[6] = static_cast<unsigned char>(net >> 8);
    a[7] = static_cast<unsigned char>(net);
    a[14] = static_cast<unsigned char>(host >> 8);
    a[15] = static_cast<unsigned char>(host);
    return a;
}

const auto t0 = http::Clock::time_point{} + seconds(1000);

void fail(GuessLimiter& l, const http::PeerAddress& a, http::Clock::time_point at, int times = 1) {
    for (int i = 0; i < times; ++i) l.checked(a, false, false, at);
}

TEST(GuessLimiter, TheAllowanceSpentPenalisesOnlyThatAddress) {
    GuessLimiter l;
    const auto guesser = v4(192, 168, 1, 66), other = v4(192, 168, 1, 67);
    fail(l, guesser, t0, 10);
    EXPECT_FALSE(l.penalised(guesser, t0));
    fail(l, guesser, t0);
    EXPECT_TRUE(l.penalised(guesser, t0));
    EXPECT_FALSE(l.penalised(other, t0));
    // The allowance refills: failures spread out never penalise.
    for (int i = 0; i < 100; ++i) fail(l, other, t0 + seconds(i), 1);
    EXPECT_FALSE(l.penalised(other, t0 + seconds(100)));
}

TEST(GuessLimiter, PenalisedChecksComeOneASecondAndFewMayWait) {
    GuessLimiter l;
    const auto a = v4(10, 0, 0, 9);
    fail(l, a, t0, 11);
    // The slots follow each other a second apart, the first a second after the failure.
    for (int i = 1; i <= 8; ++i) EXPECT_EQ(l.reserve(a, t0), t0 + seconds(i)) << i;
    EXPECT_EQ(l.reserve(a, t0), std::nullopt);
    // A check done frees its place in the queue; the next slot stays behind the others.
    l.checked(a, false, true, t0 + seconds(1));
    EXPECT_EQ(l.reserve(a, t0 + seconds(1)), t0 + seconds(9));
    // Still failing at the pace of the slots: the penalty stays.
    for (int i = 2; i <= 9; ++i) l.checked(a, false, true, t0 + seconds(i));
    EXPECT_TRUE(l.penalised(a, t0 + seconds(9)));
}

TEST(GuessLimiter, ASuccessOrAQuietSpellLiftsThePenalty) {
    GuessLimiter l;
    const auto a = v4(10, 0, 0, 1), b = v4(10, 0, 0, 2);
    fail(l, a, t0, 11);
    fail(l, b, t0, 11);
    ASSERT_TRUE(l.reserve(a, t0));
    l.checked(a, true, true, t0 + seconds(1));
    EXPECT_FALSE(l.penalised(a, t0 + seconds(1)));
    // The whole allowance is back at once.
    fail(l, a, t0 + seconds(1), 10);
    EXPECT_FALSE(l.penalised(a, t0 + seconds(1)));

    EXPECT_TRUE(l.penalised(b, t0 + seconds(9)));
    EXPECT_FALSE(l.penalised(b, t0 + seconds(11)));
}

// A guesser's neighbours, in its /64 or its IPv4 network, are never penalised for its guesses,
// and the right token of a neighbour is checked at once however many of the guesser's requests
// wait; IPv4 addresses, though all of them share one IPv6 /64 as mapped addresses, are apart.
TEST(GuessLimiter, NeighboursNeverPayForAGuessersFailures) {
    auto in = [](std::array<unsigned char, 8> prefix, unsigned char host) {
        http::PeerAddress a{};
        std::copy(prefix.begin(), prefix.end(), a.begin());
        a[15] = host;
        return a;
    };
    const std::array<unsigned char, 8> global{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1},
        ula{0xfd, 0x00, 0x0d, 0xb8, 0, 1, 0, 1}, linkLocal{0xfe, 0x80};
    struct Case {
        const char* name;
        http::PeerAddress guesser, neighbour;
    } cases[] = {
        {"global", in(global, 0x20), in(global, 0x30)},
        {"unique local", in(ula, 0x20), in(ula, 0x30)},
        {"link-local", in(linkLocal, 0x20), in(linkLocal, 0x30)},
        {"IPv4", v4(192, 168, 1, 20), v4(192, 168, 1, 30)},
    };
    for (const auto& c : cases) {
        GuessLimiter l;
        fail(l, c.guesser, t0, 11);
        for (int i = 0; i < 8; ++i) ASSERT_TRUE(l.reserve(c.guesser, t0)) << c.name;
        EXPECT_EQ(l.reserve(c.guesser, t0), std::nullopt) << c.name;
        EXPECT_TRUE(l.penalised(c.guesser, t0)) << c.name;
        EXPECT_FALSE(l.penalised(c.neighbour, t0)) << c.name;
        l.checked(c.neighbour, true, false, t0);
        // Still guessing, slowly: the neighbour stays apart.
        for (int i = 1; i <= 8; ++i) l.checked(c.guesser, false, true, t0 + seconds(i));
        EXPECT_FALSE(l.penalised(c.neighbour, t0 + seconds(8))) << c.name;
    }
    // Many IPv4 addresses failing once each leave the next one its whole allowance.
    GuessLimiter l;
    for (unsigned char host = 1; host <= 50; ++host) fail(l, v4(10, 1, 1, host), t0);
    fail(l, v4(10, 1, 1, 99), t0, 10);
    EXPECT_FALSE(l.penalised(v4(10, 1, 1, 99), t0));
}

// A guesser that moves to a new address of its /64 gets no new burst: once the /64's addresses
// have spent its allowance at full speed, each address of it is penalised on its first failure.
// Neighbours that fail nothing, or show the right token, are untouched, and a quiet spell cools
// the /64 down again.
TEST(GuessLimiter, AGuesserRotatingThroughItsSlash64StaysSlow) {
    GuessLimiter l;
    std::uint16_t next = 0;
    // Before the /64 is hot, a second address of it has its own allowance.
    fail(l, v6(1, next++), t0, 5);
    fail(l, v6(1, next++), t0, 5);
    EXPECT_FALSE(l.penalised(v6(1, 1), t0));
    // The /64's allowance is spent; from now on every new address fails once and is penalised,
    // and all of them take turns from one schedule, one a second, as many waiting as one address
    // may have: holding many addresses earns no more checks than holding one.
    for (int i = 0; i < 20; ++i) {
        const auto a = v6(1, next++);
        fail(l, a, t0);
        EXPECT_TRUE(l.penalised(a, t0)) << i;
        const auto want = i < 8 ? std::optional(t0 + seconds(1 + i)) : std::nullopt;
        EXPECT_EQ(l.reserve(a, t0), want) << i;
    }
    // A neighbour with the right token is checked at once and stays so; another /64 is apart.
    EXPECT_FALSE(l.penalised(v6(1, 999), t0));
    l.checked(v6(1, 999), true, false, t0);
    EXPECT_FALSE(l.penalised(v6(1, 999), t0));
    fail(l, v6(2, 0), t0, 10);
    EXPECT_FALSE(l.penalised(v6(2, 0), t0));
    // Failures of addresses already penalised keep the /64 hot; ten quiet seconds after the last
    // failure, a new address has its allowance back.
    for (int i = 1; i <= 10; ++i) fail(l, v6(1, 3), t0 + seconds(i));
    fail(l, v6(1, next), t0 + seconds(15));
    EXPECT_TRUE(l.penalised(v6(1, next++), t0 + seconds(15)));
    fail(l, v6(1, next), t0 + seconds(30), 10);
    EXPECT_FALSE(l.penalised(v6(1, next), t0 + seconds(30)));
}

// While a network is hot, every address of it that is neither penalised nor trusted takes a turn
// of one schedule, a few a second, and only a few turns may wait: beyond them a request is refused
// unchecked. A device that showed the right token, before the attack or during it, is trusted and
// checked at once, however many fresh addresses fail beside it; its own failures count for itself.
// Other networks never wait, and once the guesses stop a newcomer's turn comes soon.
TEST(GuessLimiter, OtherAddressesOfAHotNetworkShareItsTurns) {
    GuessLimiter::Limits limits;
    limits.addresses = 64;
    GuessLimiter l(limits);
    const auto phone = v6(1, 50000), newcomer = v6(1, 40000);
    l.checked(phone, true, false, t0);  // before any guessing
    EXPECT_FALSE(l.waitsForNetwork(newcomer, t0));
    fail(l, v6(1, 1), t0, 11);  // hot: the /64's allowance is spent
    for (std::uint16_t host = 2; host < 2 + limits.netWaiting; ++host) {
        EXPECT_TRUE(l.waitsForNetwork(v6(1, host), t0)) << host;
        EXPECT_EQ(l.reserveNetworkTurn(v6(1, host), t0), t0 + (host - 2) * limits.netSpacing) << host;
    }
    EXPECT_TRUE(l.waitsForNetwork(newcomer, t0));
    EXPECT_EQ(l.reserveNetworkTurn(newcomer, t0), std::nullopt);
    for (std::uint16_t host = 2; host < 2000; ++host) fail(l, v6(1, host), t0 + seconds(1));
    EXPECT_FALSE(l.waitsForNetwork(phone, t0 + seconds(1)));
    EXPECT_FALSE(l.penalised(phone, t0 + seconds(1)));
    fail(l, phone, t0 + seconds(1), 10);
    EXPECT_FALSE(l.penalised(phone, t0 + seconds(1)));
    EXPECT_FALSE(l.waitsForNetwork(v6(2, 1), t0));
    EXPECT_FALSE(l.waitsForNetwork(v4(10, 0, 0, 1), t0));
    // The turns taken, the newcomer's comes at once; its right token makes it trusted.
    const auto later = t0 + limits.netWaiting * limits.netSpacing;
    EXPECT_EQ(l.reserveNetworkTurn(newcomer, later), later);
    l.checked(newcomer, true, false, later);
    EXPECT_FALSE(l.waitsForNetwork(newcomer, later));
    // Ten quiet seconds cool the /64: any address is checked at once again.
    EXPECT_FALSE(l.waitsForNetwork(v6(1, 9999), t0 + seconds(20)));
}

// Guessers with many connections, on the limiter's clock, driven as the token check drives it:
// each connection sends a wrong token as soon as its last one was answered (10 ms later), from the
// next address its guesser takes. Whatever the number of addresses and connections, the checks
// of one network stay within its two schedules a second after the first burst, and a device that
// showed the right token before is never delayed.
TEST(GuessLimiter, ANetworksChecksAreBoundedWhateverItsAddressesAndConnections) {
    auto apart = [] {  // in the /64 of v6(1, ...), apart from the addresses v6() makes
        auto a = v6(1, 7);
        a[12] = 1;
        return a;
    };
    struct Case {
        const char* name;
        int connections;
        std::function<http::PeerAddress(int)> from;  // the address of the i-th request
        http::PeerAddress phone;
    } cases[] = {
        {"a fresh IPv6 address for every guess", 256, [](int i) { return v6(1, static_cast<std::uint16_t>(i)); },
         apart()},
        {"4,096 IPv6 addresses in turn", 64, [](int i) { return v6(1, static_cast<std::uint16_t>(i % 4096)); },
         v6(1, 60000)},
        {"one IPv6 address", 64, [](int) { return v6(1, 1); }, v6(1, 60000)},
        {"250 addresses of an IPv4 /24", 256,
         [](int i) { return v4(192, 168, 1, static_cast<unsigned char>(1 + i % 250)); }, v4(192, 168, 1, 253)},
    };
    const GuessLimiter::Limits limits;
    const auto perSecond = seconds(1) / limits.netSpacing + seconds(1) / limits.spacing;
    const int duration = 30;
    for (const auto& c : cases) {
        GuessLimiter l;
        l.checked(c.phone, true, false, t0);
        // Events in time order: a request to send (check = false) or a check that waited its turn.
        struct Event {
            http::Clock::time_point at;
            int connection;
            bool check;
            bool reserved;
            http::PeerAddress source;
            bool operator>(const Event& o) const { return at > o.at; }
        };
        std::priority_queue<Event, std::vector<Event>, std::greater<>> events;
        for (int k = 0; k < c.connections; ++k) events.push({t0, k, false, false, {}});
        std::vector<int> checks(duration + 1);
        const auto end = t0 + seconds(duration);
        int next = 0;
        auto checkNow = [&](const Event& e) {
            l.checked(e.source, false, e.reserved, e.at);
            ++checks[std::chrono::duration_cast<seconds>(e.at - t0).count()];
            events.push({e.at + milliseconds(10), e.connection, false, false, {}});
        };
        // The phone's requests, every 100 ms: how long the longest waited before its check.
        auto phoneAt = t0;
        http::Clock::duration phoneWait{};
        while (!events.empty() && events.top().at < end) {
            const Event e = events.top();
            events.pop();
            for (; phoneAt <= e.at; phoneAt += milliseconds(100)) {
                ASSERT_FALSE(l.penalised(c.phone, phoneAt)) << c.name;
                if (l.waitsForNetwork(c.phone, phoneAt)) {
                    const auto turn = l.reserveNetworkTurn(c.phone, phoneAt);
                    phoneWait = std::max(phoneWait, turn ? *turn - phoneAt : seconds(duration));
                }
                l.checked(c.phone, true, false, phoneAt);
            }
            if (e.check) {
                checkNow(e);
                continue;
            }
            const auto source = c.from(next++);
            std::optional<http::Clock::time_point> at = e.at;
            bool reserved = false;
            if (l.penalised(source, e.at)) {
                at = l.reserve(source, e.at);
                reserved = true;
            } else if (l.waitsForNetwork(source, e.at)) {
                at = l.reserveNetworkTurn(source, e.at);
            }
            if (!at)  // refused unchecked
                events.push({e.at + milliseconds(10), e.connection, false, false, {}});
            else if (*at == e.at)
                checkNow({e.at, e.connection, true, reserved, source});
            else
                events.push({*at, e.connection, true, reserved, source});
        }
        EXPECT_LE(checks[0], limits.netAllowance4 + perSecond) << c.name;
        for (int s = 1; s < duration; ++s) EXPECT_LE(checks[s], perSecond) << c.name << ", second " << s;
        EXPECT_EQ(phoneWait, http::Clock::duration{}) << c.name;
    }
}

TEST(GuessLimiter, TheTableHasAFixedSizeAndDropsTheLeastRecentlySeen) {
    GuessLimiter::Limits limits;
    limits.addresses = 64;
    GuessLimiter l(limits);
    const auto a = v4(10, 0, 0, 1);
    fail(l, a, t0, 11);
    // Many other addresses failing later crowd the guesser's record out, however many they are.
    for (int i = 0; i < 5000; ++i)
        fail(l, v4(172, 16, static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i)),
             t0 + milliseconds(1 + i));
    EXPECT_FALSE(l.penalised(a, t0 + seconds(6)));
}

}  // namespace
