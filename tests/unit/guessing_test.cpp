// The limiter of token guesses, on a clock the test moves: the allowance, the penalty's check
// slots, the bound on waiting requests, what lifts the penalty, and the bounded table.
#include "auth/guessing.hpp"

#include <gtest/gtest.h>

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

const auto t0 = GuessLimiter::Clock::time_point{} + seconds(1000);

void fail(GuessLimiter& l, const http::PeerAddress& a, GuessLimiter::Clock::time_point at, int times = 1) {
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

TEST(GuessLimiter, AnIPv6ClientCountsByItsSlash64) {
    GuessLimiter l;
    for (std::uint16_t host = 0; host < 11; ++host) fail(l, v6(1, host), t0);
    EXPECT_TRUE(l.penalised(v6(1, 999), t0));
    EXPECT_FALSE(l.penalised(v6(2, 0), t0));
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
