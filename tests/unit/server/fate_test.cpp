// What becomes of a connection after a request, from what happened to it.
#include "server/fate.hpp"

#include <gtest/gtest.h>

#include "http/limits.hpp"

namespace {

using server::Fate;

// Runs server::decideFate over a table of request facts and checks the fate each row expects. Some
// rows copy one ordinary set of facts and change a single field, so a wrong fate points at that
// field; the others start from the defaults, where the body is not done. The limit comes from the
// default http::ConnectionLimits, so the rows around it move with that default.
constexpr std::uint64_t drainLimit = http::ConnectionLimits{}.drainLimit;

TEST(Fate, FromWhatHappened) {
    // An ordinary request: the client keeps the connection, the body is read, the answer is whole.
    const server::RequestFacts ok{.bodyDone = true};
    // Takes the facts by value: the change works on a copy, and ok stays as it was for the next
    // row.
    auto with = [](server::RequestFacts f, auto change) {
        change(f);
        return f;
    };
    struct Case {
        const char* name;
        server::RequestFacts facts;
        Fate fate;
    } cases[] = {
        {"ordinary", ok, Fate::keepOpen},
        {"client closes", with(ok, [](auto& f) { f.clientKeepsAlive = false; }), Fate::close},
        {"handler closes", with(ok, [](auto& f) { f.handlerCloses = true; }), Fate::close},
        {"close announced", with(ok, [](auto& f) { f.closeAnnounced = true; }), Fate::close},
        {"answer broken", with(ok, [](auto& f) { f.answerBroken = true; }), Fate::close},
        {"body failed", with(ok, [](auto& f) { f.bodyFailed = true; }), Fate::close},
        {"small body left", {.bodyLeft = 10}, Fate::drainThenKeepOpen},
        {"body left at the limit", {.bodyLeft = drainLimit}, Fate::drainThenKeepOpen},
        {"body left over the limit", {.bodyLeft = drainLimit + 1}, Fate::closeLingering},
        {"body of unknown length left", {}, Fate::closeLingering},
        {"still waiting for 100 Continue", {.expectWaiting = true, .bodyLeft = 10}, Fate::closeLingering},
        {"small body left, client closes", {.clientKeepsAlive = false, .bodyLeft = 10}, Fate::closeLingering},
        {"body failed while unread", {.bodyFailed = true}, Fate::close},
        {"broken answer, body left", {.bodyLeft = 10, .answerBroken = true}, Fate::close},
        {"drain failed", {.bodyFailed = true, .drainFailed = true}, Fate::drop},
    };
    // EXPECT_EQ goes on after a mismatch, so one run names each failing row.
    for (const auto& c : cases) EXPECT_EQ(server::decideFate(c.facts, drainLimit), c.fate) << c.name;
}

}  // namespace
