// Downloads through the running program: the token, name mapping and hostile paths, redirects,
// content types, byte ranges, conditional requests, HEAD and the listing.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "harness.hpp"

namespace {

namespace fs = std::filesystem;

// One server for the whole file, with a small storage directory to fetch from.
class Files : public ::testing::Test {
protected:
    // Runs once, before the first test. The tests share this directory, so one that adds a file
    // has to remove it again, or later tests see it in the root listing.
    static void SetUpTestSuite() {
        server = new harness::Server();
        const std::string d = server->dir();
        // Each byte equals its own offset, so the body expected for a range can be read straight
        // off the range: 3-9 gives "3456789".
        harness::writeFile(d + "/ten.txt", "0123456789");
        harness::writeFile(d + "/empty", "");
        harness::writeFile(d + "/.hidden", "dot");
        harness::writeFile(d + "/page.HTM", "<p>x</p>");
        harness::writeFile(d + "/notes", "plain words\n");
        harness::writeFile(d + "/blob", std::string("\x01\x02\x03", 3));
        harness::writeFile(d + "/markup", "<!DOCTYPE html><title>t</title>");
        harness::writeFile(d + "/pic.png", "not really a png");
        harness::writeFile(d + "/ARCHIVE.ZIP", "PK");
        // A question mark is an ordinary character in a file name but starts the query in a URL,
        // so requests and links must spell this name a%3Fb.
        harness::writeFile(d + "/a?b", "question");
        // The name holds one backslash, which is no path separator on Linux. It shows that %5C
        // stays part of a name.
        harness::writeFile(d + "/back\\slash", "backslash");
        fs::create_directory(d + "/sub");
        harness::writeFile(d + "/sub/inner.txt", "inner");
        fs::create_directory(d + "/site");
        harness::writeFile(d + "/site/index.html", "<h1>site</h1>");
        // Outside the storage directory: only a link the owner placed may lead there.
        outside = harness::tempDir();
        harness::writeFile(outside + "/secret.txt", "outside-secret");
        fs::create_symlink(outside + "/secret.txt", d + "/link-out");
        fs::create_directory_symlink(outside, d + "/dir-link");
    }
    static void TearDownTestSuite() {
        fs::remove_all(outside);
        delete server;
        server = nullptr;
    }

    // Sends a GET with the right token in the query. Tests that need another method, a token in a
    // header or no token call server->request themselves.
    static harness::Response get(const std::string& target,
                                 const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        return server->request("GET", withToken(target), headers);
    }
    // Joins the token with "?" or, where the target already has a query, with "&". An escaped %3F
    // is not a literal question mark, so /files/a%3Fb becomes /files/a%3Fb?token=secret. The value
    // must match the token of the server made in SetUpTestSuite.
    static std::string withToken(const std::string& target) {
        return target + (target.find('?') == std::string::npos ? "?" : "&") + "token=secret";
    }

    // Static because googletest builds a new fixture object for each test. The pointer owns the
    // server from SetUpTestSuite until TearDownTestSuite deletes it.
    static harness::Server* server;
    static std::string outside;
};
harness::Server* Files::server = nullptr;
std::string Files::outside;

TEST_F(Files, TokenComesBeforeAnythingIsTold) {
    // With the token these targets would get different answers (the file, 404, a listing, 500).
    // Without it they must all look alike, so a stranger can't learn which names exist.
    for (const char* target : {"/files/ten.txt", "/files/missing", "/files/%66iles/x", "/files/", "/files/%00"}) {
        auto r = server->request("GET", target);
        EXPECT_EQ(r.status, 403) << target;
        EXPECT_EQ(r.body, "forbidden\n") << target;
    }
    auto r = get("/files/missing");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    // The token in a header works as well as in the query.
    r = server->request("GET", "/files/ten.txt", {{"X-Token", "secret"}});
    EXPECT_EQ(r.body, "0123456789");
}

// No spelling of a name reaches outside the storage directory; the router's redirects come
// first for names that are not clean, and the file handler keeps the rest below the root.
TEST_F(Files, HostilePathsStayBelowTheStorageDirectory) {
    // Longer than the 255 bytes common Linux file systems allow for one name, so opening it fails
    // with an error other than "no such file". That is why 500 is expected below and not 404.
    const std::string longName(300, 'n');
    struct Case {
        std::string target;
        int status;
        std::string body;  // checked when not empty
    } cases[] = {
        {"/files/..%2f..%2f..%2fetc%2fpasswd", 301, ""},
        {"/files/%2e%2e/%2e%2e/secret.txt", 301, ""},
        {"/files/%2E%2E", 301, ""},
        {"/files//etc/passwd", 301, ""},
        {"/files/%2fetc%2fpasswd", 301, ""},
        {"/files/sub/..%2F..%2F..%2Fetc/passwd", 301, ""},
        {"/files/%00", 500, "500 Internal Server Error\n"},
        {"/files/ten.txt%00.png", 500, "500 Internal Server Error\n"},
        {"/files/..%5c..%5cetc%5cpasswd", 404, "404 page not found\n"},
        {"/files/back%5Cslash", 200, "backslash"},
        {"/files/" + longName, 500, "500 Internal Server Error\n"},
        {"/files/ten.txt/x", 404, "404 page not found\n"},
        {"/files/%66iles/ten.txt", 404, "404 page not found\n"},
        {"/%66iles/ten.txt", 404, "404 page not found\n"},  // the prefix itself escaped in the raw path
        {"/files/a%3Fb", 200, "question"},
        {"/files/link-out", 200, "outside-secret"},  // a link the owner placed is followed
        {"/files/dir-link/secret.txt", 200, "outside-secret"},
        {"/files/sub/inner.txt", 200, "inner"},
    };
    for (const auto& c : cases) {
        auto r = get(c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        if (!c.body.empty()) {
            EXPECT_EQ(r.body, c.body) << c.target;
        }
        // A redirect must name a path that is already cleaned. If ".." survived in it, the client
        // would be sent on to a climbing path.
        if (c.status == 301) {
            auto loc = r.header("Location").value_or("");
            EXPECT_EQ(loc.find(".."), std::string::npos) << c.target << " -> " << loc;
        }
    }
}

// The locations are relative, and the client resolves them against the address it asked for:
// ../ten.txt seen from /files/ten.txt/ is /files/ten.txt. The index.html redirect goes by name
// alone, since the root holds no such file and still answers 301.
TEST_F(Files, RedirectsToTheCanonicalNameKeepTheQuery) {
    struct Case {
        std::string target, location;
    } cases[] = {
        {"/files/site/index.html", "./?token=secret"}, {"/files/index.html", "./?token=secret"},
        {"/files/sub", "sub/?token=secret"},           {"/files/ten.txt/", "../ten.txt?token=secret"},
        {"/files/a%3Fb/", "../a%3Fb?token=secret"},  // the name stays one name
        {"/files/dir-link", "dir-link/?token=secret"},
    };
    for (const auto& c : cases) {
        auto r = get(c.target);
        EXPECT_EQ(r.status, 301) << c.target;
        EXPECT_EQ(r.header("Location"), c.location) << c.target;
        EXPECT_EQ(r.body, "") << c.target;
    }
    // Without a query, nothing is appended.
    auto r = server->request("GET", "/files/sub", {{"X-Token", "secret"}});
    EXPECT_EQ(r.header("Location"), "sub/");
}

TEST_F(Files, DirectoryServesItsIndexOrAListing) {
    auto r = get("/files/site/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "<h1>site</h1>");
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");

    r = get("/files/sub/");
    EXPECT_EQ(r.status, 200);
    // A relative link does not inherit the query of the page it stands on, so each link has to
    // carry the token itself or following it would end in 403.
    EXPECT_EQ(r.body, "<pre>\n<a href=\"inner.txt?token=secret\">inner.txt</a>\n</pre>\n");
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_TRUE(r.header("Last-Modified"));

    r = get("/files/");
    EXPECT_EQ(r.status, 200);
    // The root holds more entries than these, so each line is searched for by itself. A real
    // directory gets a trailing slash, while dir-link is listed without one although it leads to a
    // directory.
    for (const char* line :
         {"<a href=\".hidden?token=secret\">.hidden</a>\n", "<a href=\"a%3Fb?token=secret\">a?b</a>\n",
          "<a href=\"sub/?token=secret\">sub/</a>\n", "<a href=\"link-out?token=secret\">link-out</a>\n",
          "<a href=\"dir-link?token=secret\">dir-link</a>\n"})
        EXPECT_NE(r.body.find(line), std::string::npos) << line;

    // A listing is answered 304 like a file when it has not changed.
    auto since = r.header("Last-Modified").value_or("");
    // The server's own date is sent back unchanged. This relies on nothing being added to or
    // removed from the directory between the two requests, as that would change its modification
    // time.
    r = get("/files/", {{"If-Modified-Since", since}});
    EXPECT_EQ(r.status, 304);
    EXPECT_EQ(r.body, "");
}

TEST_F(Files, ContentTypes) {
    struct Case {
        const char* name;
        const char* type;
    } cases[] = {
        {"page.HTM", "text/html; charset=utf-8"},  // built-in table, any case
        {"pic.png", "image/png"},                  // the name decides, not the bytes
        {"ARCHIVE.ZIP", "application/zip"},        // the host's database
        {"notes", "text/plain; charset=utf-8"},    // sniffed
        {"blob", "application/octet-stream"},      // sniffed, binary
        {"markup", "text/html; charset=utf-8"},    // sniffed, HTML
        {"empty", "text/plain; charset=utf-8"},
        {".hidden", "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) {
        auto r = get(std::string("/files/") + c.name);
        EXPECT_EQ(r.status, 200) << c.name;
        EXPECT_EQ(r.header("Content-Type"), c.type) << c.name;
        EXPECT_EQ(r.header("Accept-Ranges"), "bytes") << c.name;
        EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size())) << c.name;
        // No answer forces a download, so a browser may show the file in place.
        EXPECT_FALSE(r.header("Content-Disposition")) << c.name;
    }
    // After sniffing, the body still starts at the first byte.
    EXPECT_EQ(get("/files/notes").body, "plain words\n");
}

TEST_F(Files, ByteRanges) {
    struct Case {
        std::string file, range;
        int status;
        std::string contentRange, body;
    } cases[] = {
        {"ten.txt", "bytes=3-100", 206, "bytes 3-9/10", "3456789"},
        {"ten.txt", "bytes=-20", 206, "bytes 0-9/10", "0123456789"},
        {"ten.txt", "bytes=4-4", 206, "bytes 4-4/10", "4"},
        {"ten.txt", "bytes=0-5,3-9", 200, "", "0123456789"},  // more asked than the file holds
        {"ten.txt", "bytes=5-2", 416, "", "invalid range\n"},
        {"ten.txt", "lines=1-2", 416, "", "invalid range\n"},
        {"ten.txt", "bytes=10-", 416, "bytes */10", "invalid range: failed to overlap\n"},
        {"empty", "bytes=0-", 416, "bytes */0", "invalid range: failed to overlap\n"},
        {"empty", "", 200, "", ""},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> h;
        // An empty range in the table means that no Range field is sent at all, which differs from
        // sending an empty one.
        if (!c.range.empty()) h.emplace_back("Range", c.range);
        auto r = get("/files/" + c.file, h);
        EXPECT_EQ(r.status, c.status) << c.file << " " << c.range;
        EXPECT_EQ(r.header("Content-Range").value_or(""), c.contentRange) << c.range;
        EXPECT_EQ(r.body, c.body) << c.range;
        EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size())) << c.range;
        if (c.status == 206) EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << c.range;
    }
}

TEST_F(Files, SeveralRangesMakeAMultipartBody) {
    // The three ranges ask for 1 + 1 + 1 bytes, fewer than the file holds, so they are honoured.
    // The repeated 0-0 must come back twice and in the order asked: ranges are neither merged nor
    // sorted.
    auto r = get("/files/ten.txt", {{"Range", "bytes=0-0,-1,0-0"}});
    // Stops here on failure, because everything below takes the boundary out of this answer's
    // Content-Type.
    ASSERT_EQ(r.status, 206);
    const std::string type = r.header("Content-Type").value_or("");
    const std::string lead = "multipart/byteranges; boundary=";
    ASSERT_EQ(type.substr(0, lead.size()), lead);
    const std::string b = type.substr(lead.size());
    // The boundary must not occur in the data it separates; a long one makes that unlikely.
    EXPECT_GE(b.size(), 30u);
    // Builds one part as the server should write it. The line break before the next boundary
    // belongs to the delimiter and not to the data, so it is added between the parts and the first
    // part has none.
    auto part = [&](const char* range, const char* data) {
        return "--" + b + "\r\nContent-Range: bytes " + range + "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
               data;
    };
    EXPECT_EQ(r.body, part("0-0/10", "0") + "\r\n" + part("9-9/10", "9") + "\r\n" + part("0-0/10", "0") + "\r\n--" + b +
                          "--\r\n");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    // With several parts each one states its own Content-Range, so the answer as a whole must not
    // have one.
    EXPECT_FALSE(r.header("Content-Range"));
    // Each answer draws its own boundary.
    EXPECT_NE(get("/files/ten.txt", {{"Range", "bytes=0-0,-1"}}).header("Content-Type"), type);
}

TEST_F(Files, ConditionalRequests) {
    // Taken from the server because HTTP dates hold whole seconds and must match its own spelling
    // in the cases below.
    const std::string modified = get("/files/ten.txt").header("Last-Modified").value_or("");
    ASSERT_FALSE(modified.empty());
    const std::string earlier = "Thu, 01 Jan 2004 00:00:00 GMT";
    // "*" matches any file that exists, so If-None-Match fails: GET and HEAD then get 304, other
    // methods 412. If-Range only decides whether Range counts: when it does not hold, the full
    // body is sent with 200 and no error.
    struct Case {
        const char* name;
        std::string method;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        std::string body;
    } cases[] = {
        {"not modified", "GET", {{"If-Modified-Since", modified}}, 304, ""},
        {"modified since", "GET", {{"If-Modified-Since", earlier}}, 200, "0123456789"},
        {"unparsable date", "GET", {{"If-Modified-Since", "last week"}}, 200, "0123456789"},
        {"none-match * GET", "GET", {{"If-None-Match", "*"}}, 304, ""},
        {"none-match * HEAD", "HEAD", {{"If-None-Match", "*"}}, 304, ""},
        {"none-match * POST", "POST", {{"If-None-Match", "*"}}, 412, ""},
        {"if-match tag", "GET", {{"If-Match", "\"v1\""}}, 412, ""},
        {"if-match *", "GET", {{"If-Match", "*"}}, 200, "0123456789"},
        {"unmodified since earlier", "GET", {{"If-Unmodified-Since", earlier}}, 412, ""},
        {"if-range holds", "GET", {{"Range", "bytes=0-1"}, {"If-Range", modified}}, 206, "01"},
        {"if-range stale", "GET", {{"Range", "bytes=0-1"}, {"If-Range", earlier}}, 200, "0123456789"},
        {"if-range tag", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"v1\""}}, 200, "0123456789"},
    };
    for (const auto& c : cases) {
        auto r = server->request(c.method, withToken("/files/ten.txt"), c.headers);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.body, c.body) << c.name;
        // The date is expected on 304 and 412 answers too, not just on those with a body.
        EXPECT_EQ(r.header("Last-Modified"), modified) << c.name;
        if (c.status == 304) {
            EXPECT_FALSE(r.header("Content-Type")) << c.name;
            EXPECT_FALSE(r.header("Content-Length")) << c.name;
        }
    }
}

// GET serves as the reference, so no expected values are spelled out. Content-Length on a HEAD
// answer is the length GET would send, not 0: for ten.txt with bytes=1-2 both say 2, and only GET
// delivers "12".
TEST_F(Files, HeadSendsTheHeadersOfGetWithoutABody) {
    for (std::string target : {"/files/ten.txt", "/files/", "/files/missing", "/files/sub"}) {
        for (std::vector<std::pair<std::string, std::string>> h :
             {std::vector<std::pair<std::string, std::string>>{}, {{"Range", "bytes=1-2"}}}) {
            auto g = server->request("GET", withToken(target), h);
            auto hd = server->request("HEAD", withToken(target), h);
            EXPECT_EQ(hd.status, g.status) << target;
            EXPECT_EQ(hd.body, "") << target;
            for (const char* name : {"Content-Type", "Content-Length", "Content-Range", "Last-Modified", "Location"})
                EXPECT_EQ(hd.header(name), g.header(name)) << target << " " << name;
        }
    }

    // Redirects with a body for GET: the router's 301, and the 303 home after a form sent by GET.
    using Fields = std::vector<std::pair<std::string, std::string>>;
    // The upload body is just the closing boundary, which makes it a form without parts.
    const struct {
        std::string target;
        Fields fields;
        std::string body;
        int status;
    } redirects[] = {
        {"/files", {}, "", 301},
        {"/upload", {{"Content-Type", "multipart/form-data; boundary=b"}}, "--b--\r\n", 303},
    };
    for (const auto& r : redirects) {
        auto g = server->request("GET", withToken(r.target), r.fields, r.body);
        auto hd = server->request("HEAD", withToken(r.target), r.fields, r.body);
        EXPECT_EQ(g.status, r.status) << r.target;
        EXPECT_EQ(hd.status, r.status) << r.target;
        // If GET had no body here, the empty body of HEAD would prove nothing.
        EXPECT_NE(g.body, "") << r.target;
        EXPECT_EQ(hd.body, "") << r.target;
        EXPECT_EQ(g.header("Content-Length"), std::to_string(g.body.size())) << r.target;
        for (const char* name : {"Content-Type", "Content-Length", "Location"})
            EXPECT_EQ(hd.header(name), g.header(name)) << r.target << " " << name;
    }
}

// A file dated at the epoch counts as having no known date. The date sent, 1994, is later than
// 1970, so comparing the two would give 304; the expected 200 shows that the condition is ignored.
TEST_F(Files, EpochModificationTimeIsLeftOut) {
    const std::string path = server->dir() + "/old.txt";
    harness::writeFile(path, "old");
    // The file clock may count from another starting point than the system clock, so time zero is
    // converted and not written as a zero file time.
    fs::last_write_time(path, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds{}));
    auto r = get("/files/old.txt", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.header("Last-Modified"));
    fs::remove(path);
}

TEST_F(Files, AFileThatShrinksWhileSentEndsTheConnectionEarly) {
    const std::string path = server->dir() + "/big.bin";
    // 64 MiB, meant to be far more than the socket buffers hold, so the server is still sending
    // when the file is cut.
    const std::size_t size = 64u << 20;
    {
        std::string chunk(1 << 20, 'x');
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(f);
        for (std::size_t i = 0; i < size / chunk.size(); ++i) std::fwrite(chunk.data(), 1, chunk.size(), f);
        std::fclose(f);
    }
    int fd = harness::connectTo(server->port());
    ASSERT_GE(fd, 0);
    // Does not ask for the connection to be closed. HTTP/1.1 keeps it open by default, so an end
    // seen below comes from the server giving up on the answer.
    std::string req = "GET " + withToken("/files/big.bin") + " HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));

    // Take the header and a little body, then cut the file while the rest is under way.
    std::string got;
    char buf[65536];
    // The header may arrive in pieces, and the last piece may already hold body bytes, which are
    // counted further down.
    while (got.find("\r\n\r\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_GT(::poll(&p, 1, 5000), 0);
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<std::size_t>(n));
    }
    // Leaves 1 MiB of the 64 MiB already promised in Content-Length, so the server can no longer
    // keep that promise.
    fs::resize_file(path, 1 << 20);
    // The 4 is the length of the blank line that ends the header. With 4096 bytes read and that
    // line found at 200, 4096 - 204 = 3892 of them are body.
    std::size_t body = got.size() - (got.find("\r\n\r\n") + 4);
    bool closed = false;
    for (int i = 0; i < 100000 && !closed; ++i) {
        pollfd p{fd, POLLIN, 0};
        // Five seconds of silence end the loop with closed still false, so a server that leaves
        // the connection hanging fails the test and does not block it.
        if (::poll(&p, 1, 5000) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // 0 is an orderly end and -1 an error such as a reset; both count as closed.
        if (n <= 0)
            closed = true;
        else
            body += static_cast<std::size_t>(n);
    }
    ::close(fd);
    EXPECT_NE(got.find("Content-Length: " + std::to_string(size)), std::string::npos);
    EXPECT_TRUE(closed);
    // Fewer bytes than announced are how a client can tell that the download is incomplete.
    EXPECT_LT(body, size);
    fs::remove(path);
}

}  // namespace

namespace {

// A token with bytes that mean something in a URL still reaches the server from a listing's links.
TEST(FilesToken, ListingLinksCarryTheQueryEncodedToken) {
    // Needs a server of its own because the token differs. Left as they are in a query, "&" would
    // end the token early and "+" is commonly read as a space; the two bytes after the slash are
    // one UTF-8 letter.
    harness::Server s({}, "a b&c/\xc3\xa9+");
    harness::writeFile(s.dir() + "/f.txt", "f");
    // The token goes unencoded in a header here, so the encoding in the listing's links is the
    // server's own work.
    auto r = s.request("GET", "/files/", {{"X-Token", s.token()}});
    EXPECT_EQ(r.body, "<pre>\n<a href=\"f.txt?token=a%20b%26c%2f%c3%a9%2b\">f.txt</a>\n</pre>\n");
    // This is the address from the listing's link, character for character, so it proves that the
    // server decodes what it encoded.
    r = s.request("GET", "/files/f.txt?token=a%20b%26c%2f%c3%a9%2b");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "f");
}

}  // namespace
