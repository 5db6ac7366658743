// What keeps the token inside the page: stored files answered in a sandbox, no answer passing
// its address on, token pages kept out of caches.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "harness.hpp"

namespace {

TEST(Exposure, AnswersCarryTheFieldsThatKeepTheTokenIn) {
    harness::Server srv;
    harness::writeFile(srv.dir() + "/page.html", "<script>document.title = 'ran'</script>");
    harness::writeFile(srv.dir() + "/markup", "<!DOCTYPE html><script>1</script>");
    ::mkdir((srv.dir() + "/site").c_str(), 0755);
    harness::writeFile(srv.dir() + "/site/index.html", "<h1>site</h1>");
    const std::string t = "token=secret";
    struct Case {
        std::string target;
        int status;
        bool sandboxed;  // Content-Security-Policy: sandbox and X-Content-Type-Options: nosniff
        bool notStored;  // Cache-Control: no-store
        std::optional<std::string> type;
    } cases[] = {
        {"/?" + t, 200, false, true, "text/html; charset=utf-8"},
        {"/paste?" + t, 200, false, true, "text/plain; charset=utf-8"},
        {"/qr.png?" + t, 200, false, false, "image/png"},
        {"/files/page.html?" + t, 200, true, false, "text/html; charset=utf-8"},
        {"/files/markup?" + t, 200, true, false, "text/html; charset=utf-8"},
        {"/files/?" + t, 200, true, true, "text/html; charset=utf-8"},
        {"/files/site/?" + t, 200, true, false, "text/html; charset=utf-8"},
        {"/files/site?" + t, 301, true, false, std::nullopt},
        {"/files/site/index.html?" + t, 301, true, false, std::nullopt},
        {"/files/missing?" + t, 404, true, false, "text/plain; charset=utf-8"},
        {"/files/%66iles?" + t, 404, true, false, "text/plain; charset=utf-8"},
        {"/files?" + t, 301, false, false, "text/html; charset=utf-8"},
        {"/files/page.html", 403, false, false, "text/plain; charset=utf-8"},
        {"/favicon.ico", 403, false, false, "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) {
        auto r = srv.request("GET", c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer") << c.target;
        EXPECT_EQ(r.header("Content-Security-Policy"),
                  c.sandboxed ? std::optional<std::string>("sandbox") : std::nullopt)
            << c.target;
        if (c.sandboxed) EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << c.target;
        EXPECT_EQ(r.header("Cache-Control"), c.notStored ? std::optional<std::string>("no-store") : std::nullopt)
            << c.target;
        EXPECT_EQ(r.header("Content-Type"), c.type) << c.target;
        // A field the answer sets itself is not sent twice.
        EXPECT_EQ(r.raw.find("nosniff"), r.raw.rfind("nosniff")) << c.target;
    }
    // A POST is answered with the redirect home, which passes nothing on either.
    auto posted = srv.request("POST", "/paste?" + t, {}, "text");
    EXPECT_EQ(posted.status, 303);
    EXPECT_EQ(posted.header("Referrer-Policy"), "no-referrer");
}

}  // namespace
