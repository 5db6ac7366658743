// "/resumable/" through the routes as registered, in memory: an upload's life from creation to its
// forgotten address, what a body given up or run past its length keeps, what creation refuses
// before anything is held, and which method an override may name.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "memory_exchange.hpp"
#include "server/router.hpp"
#include "server/target.hpp"
#include "temp_dir.hpp"
#include "web/endpoints.hpp"
#include "web/page.hpp"

namespace {

namespace fs = std::filesystem;
using Fields = std::vector<std::pair<std::string, std::string>>;

const std::string octets = "application/offset+octet-stream";

class ResumableEndpoint : public fakes::TempDirTest {
protected:
    void SetUp() override {
        fakes::TempDirTest::SetUp();
        settings.dir = dir;
        settings.token = "t";
        settings.maxUpload = 1 << 20;
        std::string where;
        auto loaded = web::Page::load(where);
        ASSERT_TRUE(loaded) << where;
        page = std::move(*loaded);
        web::registerRoutes(router, settings, *page);
    }

    // One request through the routes, with the token and the protocol's version; `shape` sets how
    // its body comes before it is served.
    fakes::MemoryExchange respond(const std::string& method, const std::string& target, const Fields& fields,
                                  const std::string& body = "",
                                  const std::function<void(fakes::MemoryExchange&)>& shape = {}) {
        http::Request req;
        req.method = method;
        req.target = target;
        EXPECT_EQ(server::parseTarget(req.method, req.target, req), std::error_code{});
        req.headers.add("X-Token", "t");
        req.headers.add("Tus-Resumable", "1.0.0");
        for (const auto& [name, value] : fields) req.headers.add(name, value);
        server::Router::Decision decision = router.decide(req);
        fakes::MemoryExchange ex(std::move(req));
        ex.requestBody = body;
        if (shape) shape(ex);
        boost::asio::io_context ctx;
        boost::asio::co_spawn(ctx, router.serve(ex, std::move(decision)), boost::asio::detached);
        ctx.run();
        return ex;
    }

    // A new upload's address.
    std::string create(std::size_t length, const std::string& metadata) {
        auto ex =
            respond("POST", "/resumable/", {{"Upload-Length", std::to_string(length)}, {"Upload-Metadata", metadata}});
        EXPECT_EQ(ex.status, 201u);
        return header(ex, "Location").value_or("");
    }

    static std::optional<std::string> header(const fakes::MemoryExchange& ex, const std::string& name) {
        for (const auto& [k, v] : ex.headers)
            if (k == name) return v;
        return std::nullopt;
    }

    // The uploads the store holds, finished or not: their records.
    std::size_t records() const {
        std::size_t n = 0;
        const fs::path partial = fs::path(dir) / ".dropwell-partial";
        if (!fs::exists(partial)) return 0;
        for (auto& e : fs::directory_iterator(partial)) n += e.path().extension() == ".info";
        return n;
    }

    web::Settings settings;
    std::unique_ptr<web::Page> page;
    server::Router router;
};

// Each step of one upload's life and what it is answered; the address given at creation is the
// target of the others. Its last answer lost, a client asks again and is told that it is whole.
TEST_F(ResumableEndpoint, AnUploadsLifeToItsForgottenAddress) {
    const std::string path = create(10, "filename bGlmZS50eHQ=");  // life.txt
    ASSERT_FALSE(path.empty());
    const struct Step {
        const char* what;
        const char* method;
        Fields fields;
        std::string body;
        unsigned status;
        std::optional<std::string> offset;    // Upload-Offset, when the answer must carry one
        std::optional<std::string> location;  // Content-Location, when it must carry one
    } steps[] = {
        {"status of a new upload", "HEAD", {}, "", 200, "0", std::nullopt},
        {"the first piece",
         "PATCH",
         {{"Upload-Offset", "0"}, {"Content-Type", octets}},
         "life ",
         204,
         "5",
         std::nullopt},
        {"from an offset it does not have",
         "PATCH",
         {{"Upload-Offset", "2"}, {"Content-Type", octets}},
         "x",
         409,
         "5",
         std::nullopt},
        {"the rest",
         "PATCH",
         {{"Upload-Offset", "5"}, {"Content-Type", octets}},
         "story",
         204,
         "10",
         "/files/life.txt"},
        {"status once whole", "HEAD", {}, "", 200, "10", "/files/life.txt"},
        {"its end again, empty",
         "PATCH",
         {{"Upload-Offset", "10"}, {"Content-Type", octets}},
         "",
         204,
         "10",
         "/files/life.txt"},
        {"more past its end",
         "PATCH",
         {{"Upload-Offset", "10"}, {"Content-Type", octets}},
         "x",
         413,
         std::nullopt,
         std::nullopt},
        {"an offset before its end",
         "PATCH",
         {{"Upload-Offset", "5"}, {"Content-Type", octets}},
         "story",
         409,
         "10",
         std::nullopt},
        {"terminated once whole", "DELETE", {}, "", 204, std::nullopt, std::nullopt},
        {"status once forgotten", "HEAD", {}, "", 404, std::nullopt, std::nullopt},
        {"a piece once forgotten",
         "PATCH",
         {{"Upload-Offset", "10"}, {"Content-Type", octets}},
         "",
         404,
         std::nullopt,
         std::nullopt},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        auto ex = respond(step.method, path, step.fields, step.body);
        EXPECT_EQ(ex.status, step.status) << ex.body;
        if (step.offset) EXPECT_EQ(header(ex, "Upload-Offset"), step.offset);
        if (step.location) EXPECT_EQ(header(ex, "Content-Location"), step.location);
        if (step.status == 200) EXPECT_EQ(header(ex, "Upload-Length"), "10");
    }
    // Stored once, and kept when its address went.
    EXPECT_EQ(read("life.txt"), "life story");
    EXPECT_EQ(entries(), (std::vector<std::string>{".dropwell-partial", "life.txt"}));
    EXPECT_EQ(records(), 0u);
}

// A body given up where it stops (a silent client, a newer request, the server's stop) keeps
// what arrived and is answered with a status on which clients ask for the offset and go on; one
// that runs past the length keeps the bytes up to it. Either lets a stopping server give it up.
TEST_F(ResumableEndpoint, ABodyCutShortOrTooLongKeepsWhatFits) {
    const struct {
        const char* what;
        std::string body;
        bool chunked, breaksOff;
        unsigned status;
        std::string offset;
    } cases[] = {
        {"broken off", "abcd", false, true, 503, "4"},
        {"chunked past the length", "abcdefghijkl", true, false, 413, "10"},
        {"chunked, broken off", "abc", true, true, 503, "3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = create(10, "");
        auto ex = respond("PATCH", path, {{"Upload-Offset", "0"}, {"Content-Type", octets}}, c.body,
                          [&c](fakes::MemoryExchange& e) {
                              e.chunked = c.chunked;
                              e.breaksOff = c.breaksOff;
                          });
        EXPECT_EQ(ex.status, c.status) << ex.body;
        EXPECT_EQ(header(ex, "Upload-Offset"), c.offset);
        EXPECT_TRUE(ex.yields);
        auto state = respond("HEAD", path, {});
        EXPECT_EQ(header(state, "Upload-Offset"), c.offset);
    }
}

// What naming would refuse, or metadata that does not parse, is refused at creation, the body
// unread and nothing held for it.
TEST_F(ResumableEndpoint, CreationRefusesWhatCouldNeverBeStored) {
    for (const char* metadata : {"filename YQBi", "filename YQ==,,b Yg==", "filename YQ==,filename Yg=="}) {
        SCOPED_TRACE(metadata);
        auto ex = respond("POST", "/resumable/",
                          {{"Upload-Length", "3"}, {"Upload-Metadata", metadata}, {"Content-Type", octets}}, "abc");
        EXPECT_EQ(ex.status, 400u);
        EXPECT_FALSE(header(ex, "Location"));
        EXPECT_EQ(ex.bodyRead(), 0u);
    }
    EXPECT_EQ(records(), 0u);
}

// Only a POST may name another method, as clients do whose platform cannot send PATCH or DELETE.
TEST_F(ResumableEndpoint, OnlyAPostNamesAnotherMethod) {
    const std::string path = create(4, "");
    const struct {
        const char* method;
        const char* named;
        std::string target;
        const char* offset;
        std::string body;
        unsigned status;
    } cases[] = {
        {"GET", "POST", "/resumable/", "0", "", 405},
        {"PUT", "POST", "/resumable/", "0", "", 405},
        {"POST", "HEAD", path, "0", "", 200},
        {"PATCH", "DELETE", path, "0", "ab", 204},  // taken as the PATCH it is
        {"POST", "PATCH", path, "2", "cd", 204},
        {"POST", "DELETE", path, "0", "", 204},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " named " + c.named);
        auto ex = respond(c.method, c.target,
                          {{"X-HTTP-Method-Override", c.named},
                           {"Upload-Length", "4"},
                           {"Upload-Offset", c.offset},
                           {"Content-Type", octets}},
                          c.body);
        EXPECT_EQ(ex.status, c.status) << ex.body;
    }
    EXPECT_EQ(read("upload"), "abcd");
    EXPECT_EQ(records(), 0u);
}

}  // namespace
