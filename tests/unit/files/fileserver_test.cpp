// The file handler's pieces that the server tests reach only with effort: the order of the
// conditional fields, the decision from request and file facts to answer or plan, the listing's
// text, a file that changes size while it is sent, and the multipart body of many ranges.
#include "files/fileserver.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <variant>

#include "files/smallfiles.hpp"
#include "memory_exchange.hpp"
#include "temp_dir.hpp"

namespace {

using fakes::MemoryExchange;

// The three constants belong together: same is this moment as an HTTP date and before is one
// second earlier, the smallest step such a date can show. Changing one means changing all three.
constexpr std::time_t modified = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
constexpr const char* same = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr const char* before = "Sun, 06 Nov 1994 08:49:36 GMT";

// The path stays unset, since the functions here that need one take it as an argument of their
// own.
http::Request request(std::string method, std::vector<std::pair<std::string, std::string>> headers) {
    http::Request r;
    r.method = std::move(method);
    r.headers = std::move(headers);
    return r;
}

TEST(CheckConditions, FollowsTheOrderOfEvaluation) {
    struct Case {
        const char* name;
        std::string method;
        std::vector<std::pair<std::string, std::string>> headers;
        // Zero means no condition ended the request and the file may be sent.
        unsigned status;
        // False means the Range field has to be ignored and the whole file sent.
        bool range;
    } cases[] = {
        {"none", "GET", {}, 0, true},
        {"If-Match *", "GET", {{"If-Match", "*"}}, 0, true},
        {"If-Match tag", "GET", {{"If-Match", "\"abc\""}}, 412, true},
        {"If-Match list with *", "GET", {{"If-Match", "\"a\", *"}}, 0, true},
        {"If-Match beats If-Unmodified-Since", "GET", {{"If-Match", "*"}, {"If-Unmodified-Since", before}}, 0, true},
        {"unmodified since same", "GET", {{"If-Unmodified-Since", same}}, 0, true},
        {"unmodified since before", "GET", {{"If-Unmodified-Since", before}}, 412, true},
        {"unmodified since junk", "GET", {{"If-Unmodified-Since", "junk"}}, 0, true},
        {"If-None-Match * GET", "GET", {{"If-None-Match", "*"}}, 304, true},
        {"If-None-Match * HEAD", "HEAD", {{"If-None-Match", "*"}}, 304, true},
        {"If-None-Match * POST", "POST", {{"If-None-Match", "*"}}, 412, true},
        // A tag that does not match makes If-Modified-Since irrelevant.
        {"If-None-Match tag", "GET", {{"If-None-Match", "\"x\""}, {"If-Modified-Since", same}}, 0, true},
        {"modified since same", "GET", {{"If-Modified-Since", same}}, 304, true},
        {"modified since before", "GET", {{"If-Modified-Since", before}}, 0, true},
        {"modified since junk", "GET", {{"If-Modified-Since", "yesterday"}}, 0, true},
        {"modified since on POST", "POST", {{"If-Modified-Since", same}}, 0, true},
        {"precondition before 304", "GET", {{"If-Match", "\"x\""}, {"If-None-Match", "*"}}, 412, true},
        {"If-Range same date", "GET", {{"If-Range", same}}, 0, true},
        {"If-Range other date", "GET", {{"If-Range", before}}, 0, false},
        {"If-Range tag", "GET", {{"If-Range", "\"tag\""}}, 0, false},
        {"If-Range weak tag", "GET", {{"If-Range", "W/\"tag\""}}, 0, false},
        {"If-Range junk", "GET", {{"If-Range", "junk"}}, 0, false},
    };
    // The file has no entity tag, so a tag in If-Match fails with 412 and one in If-None-Match
    // matches nothing. If-Match is judged before If-None-Match, which is why both together give
    // 412 and not 304. 304 is kept for GET and HEAD; a POST with If-None-Match * gets 412. A date
    // that cannot be read is ignored, except in If-Range, where it rules the range out.
    for (const auto& c : cases) {
        auto got = files::checkConditions(request(c.method, c.headers), modified);
        EXPECT_EQ(got.status, c.status) << c.name;
        EXPECT_EQ(got.rangeAllowed, c.range) << c.name;
    }
}

TEST(CheckConditions, NoModificationTimeIgnoresDatesButNotIfRange) {
    auto none = std::nullopt;
    EXPECT_EQ(files::checkConditions(request("GET", {{"If-Modified-Since", same}}), none).status, 0u);
    EXPECT_EQ(files::checkConditions(request("GET", {{"If-Unmodified-Since", before}}), none).status, 0u);
    // With no time to compare, If-Range cannot show that the client's part is of the same file, so
    // the range is dropped. The other two date fields are skipped and the request goes through.
    EXPECT_FALSE(files::checkConditions(request("GET", {{"If-Range", same}}), none).rangeAllowed);
}

std::optional<std::string> fieldOf(const std::vector<std::pair<std::string, std::string>>& headers,
                                   const std::string& name) {
    // Names are matched exactly, case included, and the first match wins. An absent field gives
    // nothing, which differs from a field with an empty value.
    for (const auto& [k, v] : headers)
        if (k == name) return v;
    return std::nullopt;
}

// The file's first bytes as the handler would read them: none when it cannot be read at an offset.
files::FirstBytesReader firstBytes(std::optional<std::string> bytes, bool* asked = nullptr) {
    // The bytes are copied into the reader, so it may outlive the argument, but asked is kept as a
    // pointer and its variable must live as long as the reader is used.
    return [bytes, asked](std::span<char> buf) -> std::optional<std::size_t> {
        if (asked) *asked = true;
        if (!bytes) return std::nullopt;
        return bytes->copy(buf.data(), buf.size());
    };
}

using Fields = std::vector<std::pair<std::string, std::optional<std::string>>>;  // nothing: absent

// Every way a request and a file's facts come out: a whole answer (status, fields, body) or a
// plan (status, fields, the bytes of the file it sends).
TEST(DecideFile, RequestAndFactsGiveAnAnswerOrAPlan) {
    const std::string text = "text/plain; charset=utf-8";
    struct Case {
        const char* name;
        std::string method;
        std::vector<std::pair<std::string, std::string>> headers;
        std::uint64_t size;
        unsigned status;
        // Just the listed fields are compared, and one without a value has to be absent, so a row
        // need not name every header.
        Fields fields;
        std::optional<files::ByteRange> bytes;  // a plan sending these bytes; nothing: a whole answer
        std::string body;                       // of a whole answer
    } cases[] = {
        {"plain GET",
         "GET",
         {},
         10,
         200,
         {{"Accept-Ranges", "bytes"}, {"Content-Type", text}, {"Last-Modified", same}},
         files::ByteRange{0, 10}},
        {"HEAD plans as GET", "HEAD", {}, 10, 200, {{"Accept-Ranges", "bytes"}}, files::ByteRange{0, 10}},
        {"empty file", "GET", {}, 0, 200, {{"Accept-Ranges", "bytes"}}, files::ByteRange{0, 0}},
        {"not modified",
         "GET",
         {{"If-Modified-Since", same}},
         10,
         304,
         {{"Last-Modified", same}, {"Content-Type", std::nullopt}, {"Accept-Ranges", std::nullopt}},
         std::nullopt},
        {"If-None-Match * on POST", "POST", {{"If-None-Match", "*"}}, 10, 412, {{"Last-Modified", same}}, std::nullopt},
        {"If-Match with a tag", "GET", {{"If-Match", "\"t\""}, {"Range", "bytes=0-1"}}, 10, 412, {}, std::nullopt},
        {"one range cut to the end",
         "GET",
         {{"Range", "bytes=3-100"}},
         10,
         206,
         {{"Content-Range", "bytes 3-9/10"}, {"Content-Type", text}, {"Accept-Ranges", "bytes"}},
         files::ByteRange{3, 7}},
        {"suffix beyond the size",
         "GET",
         {{"Range", "bytes=-20"}},
         10,
         206,
         {{"Content-Range", "bytes 0-9/10"}},
         files::ByteRange{0, 10}},
        {"HEAD with a range",
         "HEAD",
         {{"Range", "bytes=9-"}},
         10,
         206,
         {{"Content-Range", "bytes 9-9/10"}},
         files::ByteRange{9, 1}},
        {"ranges asking more than the file",
         "GET",
         {{"Range", "bytes=0-5,3-9"}},
         10,
         200,
         {{"Content-Range", std::nullopt}, {"Content-Type", text}},
         files::ByteRange{0, 10}},
        {"parts beyond the end dropped",
         "GET",
         {{"Range", "bytes=20-30,2-3"}},
         10,
         206,
         {{"Content-Range", "bytes 2-3/10"}},
         files::ByteRange{2, 2}},
        {"If-Range of another date",
         "GET",
         {{"If-Range", before}, {"Range", "bytes=0-1"}},
         10,
         200,
         {{"Content-Range", std::nullopt}},
         files::ByteRange{0, 10}},
        {"If-Range of the same date",
         "GET",
         {{"If-Range", same}, {"Range", "bytes=0-1"}},
         10,
         206,
         {{"Content-Range", "bytes 0-1/10"}},
         files::ByteRange{0, 2}},
        {"range on POST",
         "POST",
         {{"Range", "bytes=1-1"}},
         10,
         206,
         {{"Content-Range", "bytes 1-1/10"}},
         files::ByteRange{1, 1}},
        {"last before first",
         "GET",
         {{"Range", "bytes=5-2"}},
         10,
         416,
         {{"Content-Range", std::nullopt}},
         std::nullopt,
         "invalid range\n"},
        {"another unit", "GET", {{"Range", "items=0-1"}}, 10, 416, {}, std::nullopt, "invalid range\n"},
        {"a malformed part after a good one",
         "GET",
         {{"Range", "bytes=0-1,x"}},
         10,
         416,
         {},
         std::nullopt,
         "invalid range\n"},
        {"no overlap",
         "GET",
         {{"Range", "bytes=10-"}},
         10,
         416,
         {{"Content-Range", "bytes */10"}},
         std::nullopt,
         "invalid range: failed to overlap\n"},
        {"range on an empty file",
         "GET",
         {{"Range", "bytes=0-"}},
         0,
         416,
         {{"Content-Range", "bytes */0"}},
         std::nullopt,
         "invalid range: failed to overlap\n"},
    };
    // Worked rows on a size of 10: 3-100 is cut to 3-9, seven bytes; -20 asks for more than there
    // is and becomes 0-9. 0-5,3-9 adds up to 13 bytes, more than the file, so the whole file goes
    // out with 200. In 20-30,2-3 the part past the end is dropped and the one left makes a plain
    // 206 instead of a multipart body. A single malformed part spoils the whole field, giving 416.
    for (const auto& c : cases) {
        files::FileFacts facts{c.size, modified};
        auto got = files::decideFile(request(c.method, c.headers), facts, "/notes.txt", firstBytes("x"));
        // get_if gives null for the other alternative, so the one pointer tells a plan from a
        // whole answer. Both carry a Response, and the status and field checks below run on it
        // alike.
        const auto* plan = std::get_if<files::FilePlan>(&got);
        const http::Response& head = plan ? plan->head : std::get<http::Response>(got);
        EXPECT_EQ(head.status, c.status) << c.name;
        for (const auto& [field, value] : c.fields) EXPECT_EQ(fieldOf(head.headers, field), value) << c.name;
        ASSERT_EQ(plan != nullptr, c.bytes.has_value()) << c.name;
        if (plan) {
            EXPECT_NE(plan->body, files::FileBody::byteranges) << c.name;
            EXPECT_EQ(plan->range, *c.bytes) << c.name;
            EXPECT_EQ(plan->length, c.bytes->length) << c.name;
        } else {
            EXPECT_EQ(head.body, c.body) << c.name;
        }
    }
}

// Several ranges plan a multipart body whose announced length is exactly what its parts make,
// repeats and overlaps kept in the order asked.
TEST(DecideFile, SeveralRangesPlanAMeasuredMultipartBody) {
    // -1 means the last byte, 9-9, and the blank before it is accepted. The three ranges ask for 3
    // of 10 bytes, so they stay ranges and are not replaced by the whole file. The reader fails if
    // called, so the plan also shows that .json is typed without reading.
    auto got = files::decideFile(request("GET", {{"Range", "bytes=0-0, -1,0-0"}}), {10, modified}, "/a.json",
                                 firstBytes(std::nullopt));
    const auto* plan = std::get_if<files::FilePlan>(&got);
    ASSERT_NE(plan, nullptr);
    EXPECT_EQ(plan->head.status, 206u);
    EXPECT_EQ(plan->body, files::FileBody::byteranges);
    EXPECT_EQ(fieldOf(plan->head.headers, "Content-Type"), "multipart/byteranges; boundary=" + plan->boundary);
    EXPECT_EQ(fieldOf(plan->head.headers, "Content-Range"), std::nullopt);
    EXPECT_EQ(plan->type, "application/json");
    std::string body;
    // Only the length is compared, so one x serves for the single byte of each part. The first
    // delimiter has no line break before it, the later ones do.
    for (const char* range : {"0-0", "9-9", "0-0"})
        body += (body.empty() ? "--" : "\r\n--") + plan->boundary + "\r\nContent-Range: bytes " + range +
                "/10\r\nContent-Type: application/json\r\n\r\nx";
    body += "\r\n--" + plan->boundary + "--\r\n";
    EXPECT_EQ(plan->length, body.size());
}

// A name whose extension tells no type is classed by its first bytes, read only once the
// conditions have let the request through; a file without offsets cannot be classed.
TEST(DecideFile, ContentIsSniffedOnlyWhenTheAnswerNeedsIt) {
    struct Case {
        const char* name;
        std::optional<std::string> bytes;
        std::string type;
    } cases[] = {
        {"text", "hello", "text/plain; charset=utf-8"},
        {"binary", std::string("\x00\x01\x02", 3), "application/octet-stream"},
        {"html", "<!DOCTYPE html><p>", "text/html; charset=utf-8"},
    };
    // The name /blob has no extension, so the type has to come from the bytes. The binary sample
    // is built with its length given, since its first byte is zero and would end a plain string
    // literal.
    for (const auto& c : cases) {
        auto got = files::decideFile(request("GET", {}), {10, modified}, "/blob", firstBytes(c.bytes));
        ASSERT_TRUE(std::holds_alternative<files::FilePlan>(got)) << c.name;
        EXPECT_EQ(fieldOf(std::get<files::FilePlan>(got).head.headers, "Content-Type"), c.type) << c.name;
    }

    auto unseekable = files::decideFile(request("GET", {}), {10, modified}, "/fifo", firstBytes(std::nullopt));
    ASSERT_TRUE(std::holds_alternative<http::Response>(unseekable));
    EXPECT_EQ(std::get<http::Response>(unseekable).status, 500u);
    EXPECT_EQ(std::get<http::Response>(unseekable).body, "seeker can't seek\n");

    // If-None-Match * ends the request with 304 before a type is needed, so the same unreadable
    // file no longer leads to a 500, and asked shows that the reader was left alone.
    bool asked = false;
    auto notModified = files::decideFile(request("GET", {{"If-None-Match", "*"}}), {10, modified}, "/fifo",
                                         firstBytes(std::nullopt, &asked));
    ASSERT_TRUE(std::holds_alternative<http::Response>(notModified));
    EXPECT_EQ(std::get<http::Response>(notModified).status, 304u);
    EXPECT_FALSE(asked);
}

// Without a modification time there is no Last-Modified, and dates decide nothing.
TEST(DecideFile, NoModificationTimeLeavesLastModifiedOut) {
    // With the time known this request would get 304; without it the date is passed over and the
    // file is planned.
    auto got =
        files::decideFile(request("GET", {{"If-Modified-Since", same}}), {10, std::nullopt}, "/a.txt", firstBytes("x"));
    ASSERT_TRUE(std::holds_alternative<files::FilePlan>(got));
    EXPECT_EQ(fieldOf(std::get<files::FilePlan>(got).head.headers, "Last-Modified"), std::nullopt);
}

TEST(Listing, SortsByBytesEscapesAndLinks) {
    // Names are ordered by unsigned byte value, which puts B before a and C3 last. The link is
    // percent-encoded first and HTML-escaped after, so a space becomes %20 and an ampersand its
    // entity. A directory gets its slash ahead of the query. x:y is linked as ./x:y, since a
    // browser would take x: for a scheme. The query is added to every link so that the token goes
    // along.
    auto body = files::listingBody(
        {
            {"b", false},
            {"sub", true},
            {"a b?.txt", false},
            {"x:y", false},
            {"<i>&\"'", false},
            {"B", false},
            {".hidden", false},
            {"\xc3\xa9", false},
            {"sp ace&amp.txt", false},
        },
        "?token=t");
    EXPECT_EQ(body,
              "<pre>\n"
              "<a href=\".hidden?token=t\">.hidden</a>\n"
              "<a href=\"%3Ci%3E&amp;%22%27?token=t\">&lt;i&gt;&amp;&#34;&#39;</a>\n"
              "<a href=\"B?token=t\">B</a>\n"
              "<a href=\"a%20b%3F.txt?token=t\">a b?.txt</a>\n"
              "<a href=\"b?token=t\">b</a>\n"
              "<a href=\"sp%20ace&amp;amp.txt?token=t\">sp ace&amp;amp.txt</a>\n"
              "<a href=\"sub/?token=t\">sub/</a>\n"
              "<a href=\"./x:y?token=t\">x:y</a>\n"
              "<a href=\"%C3%A9?token=t\">\xc3\xa9</a>\n"
              "</pre>\n");
    EXPECT_EQ(files::listingBody({}, ""), "<pre>\n</pre>\n");
}

// Each call has its own loop, and run returns once the coroutine has finished, so ex can be read
// straight after. detached discards an exception the coroutine throws; it shows up only as a wrong
// or missing answer in ex. The handler runs on the calling thread, which is the one whose kept
// files count.
void serve(MemoryExchange& ex, const std::string& root, const std::string& path) {
    boost::asio::io_context ctx;
    boost::asio::co_spawn(ctx, files::serveFiles(ex, root, path, ""), boost::asio::detached);
    ctx.run();
}

// A small body is read into the answer before it is sent; a larger one is sent from the file
// after its header, while the file grows.
TEST(ServeFiles, AFileThatGrowsIsSentOnlyToItsSizeAtOpening) {
    for (std::size_t size : {std::size_t{10}, std::size_t{20000}}) {
        std::string dir = fakes::makeTempDir();
        std::string file = dir + "/log.txt";
        std::string text;  // "0123456789" repeated
        for (std::size_t i = 0; i < size; ++i) text += static_cast<char>('0' + i % 10);
        // The unnamed stream closes at the end of the statement, so the text is in the file before
        // serve opens it.
        std::ofstream(file) << text;
        MemoryExchange ex(request("GET", {}));
        ex.afterHeader = [&] { std::ofstream(file, std::ios::app) << "more bytes"; };
        serve(ex, dir, "/log.txt");
        EXPECT_EQ(ex.status, 200u);
        EXPECT_EQ(ex.announced, size);
        EXPECT_EQ(ex.body, text);
        std::system(("rm -rf " + dir).c_str());
    }
}

TEST(ServeFiles, EveryRangeIsReadWithinTheSizeAtOpening) {
    std::string dir = fakes::makeTempDir();
    std::string file = dir + "/log.txt";
    std::ofstream(file) << "0123456789";
    // On 10 bytes these are 8-9 and 7-9, five bytes in all, so both are kept as parts. Measured
    // against the 16 bytes present after the append, -3 would mean 13-15 and 8- would run into the
    // letters.
    MemoryExchange ex(request("GET", {{"Range", "bytes=8-,-3"}}));
    ex.afterHeader = [&] { std::ofstream(file, std::ios::app) << "ABCDEF"; };
    serve(ex, dir, "/log.txt");
    EXPECT_EQ(ex.status, 206u);
    EXPECT_NE(ex.body.find("Content-Range: bytes 8-9/10\r\n"), std::string::npos);
    EXPECT_NE(ex.body.find("Content-Range: bytes 7-9/10\r\n"), std::string::npos);
    EXPECT_EQ(ex.body.find('A'), std::string::npos);
    EXPECT_EQ(ex.body.size(), ex.announced);
    std::system(("rm -rf " + dir).c_str());
}

// Many small ranges are gathered into large writes and large ones sent from the file; the body
// must still be exactly the parts asked for, in order, and match the length announced. A file
// that shrinks after the header ends the body early, never with bytes from elsewhere.
TEST(ServeFiles, ManyRangesMakeExactlyTheMultipartBodyAnnounced) {
    std::string dir = fakes::makeTempDir();
    const std::string file = dir + "/data.json";
    std::string data(300 * 1024, '\0');
    // The letter depends on the offset, and i / 251 shifts the pattern as it goes on, so bytes
    // taken from a wrong place are likely to show.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> asked;  // first, last
    // The highest offset is 3999 * 37 = 147963, below the size of 307200, so none of these single
    // bytes repeats. With the ranges added below, the request is for 28098 bytes, less than the
    // file, and is therefore answered in parts.
    for (std::uint64_t i = 0; i < 4000; ++i) asked.push_back({i * 37 % data.size(), i * 37 % data.size()});
    asked.push_back({100000, 100000 + 20000});  // larger than what is copied
    asked.push_back({5, 5});
    asked.push_back({data.size() - 4096, data.size() - 1});
    std::string value = "bytes=";
    // The comma after the last range leaves an empty piece at the end, which has to be ignored for
    // the answer to be 206.
    for (const auto& [first, last] : asked) value += std::to_string(first) + "-" + std::to_string(last) + ",";

    for (bool shrink : {false, true}) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << data;
        MemoryExchange ex(request("GET", {{"Range", value}}));
        // Cutting at 100000 takes away the ranges from 2703 * 37 = 100011 on, after the length for
        // all of them has been announced.
        if (shrink) ex.afterHeader = [&] { ::truncate(file.c_str(), 100000); };
        serve(ex, dir, "/data.json");
        ASSERT_EQ(ex.status, 206u);
        std::string type;
        for (const auto& [k, v] : ex.headers)
            if (k == "Content-Type") type = v;
        const std::string prefix = "multipart/byteranges; boundary=";
        ASSERT_EQ(type.substr(0, prefix.size()), prefix);
        const std::string boundary = type.substr(prefix.size());

        std::string expected;
        for (const auto& [first, last] : asked) {
            expected += (expected.empty() ? "--" : "\r\n--") + boundary + "\r\nContent-Range: bytes " +
                        std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(data.size()) +
                        "\r\nContent-Type: application/json\r\n\r\n";
            expected += data.substr(first, last - first + 1);
        }
        expected += "\r\n--" + boundary + "--\r\n";
        EXPECT_EQ(ex.announced, expected.size()) << "shrink " << shrink;
        if (!shrink) {
            EXPECT_TRUE(ex.body == expected);
        } else {
            // A shortened body is right up to where it stops: it has to be a true beginning of the
            // expected one, so neither padding nor other bytes may fill the gap.
            EXPECT_LT(ex.body.size(), expected.size());
            EXPECT_TRUE(ex.body == expected.substr(0, ex.body.size()));
        }
    }
    std::system(("rm -rf " + dir).c_str());
}

TEST(ServeFiles, NamesAreCleanedBelowTheRootWithoutHelpFromTheRouter) {
    std::string dir = fakes::makeTempDir();
    ::mkdir((dir + "/store").c_str(), 0755);
    std::ofstream(dir + "/secret.txt") << "outside";
    std::ofstream(dir + "/store/secret.txt") << "inside";
    // Both files share a name and differ in content, so the body tells which one was opened. The
    // names are cleaned as text: /x/../../secret.txt works although no x exists, and surplus dots
    // stop at the root.
    for (const char* path : {"/../secret.txt", "../secret.txt", "/x/../../secret.txt", "/./.././secret.txt"}) {
        MemoryExchange ex(request("GET", {}));
        serve(ex, dir + "/store", path);
        EXPECT_EQ(ex.body, "inside") << path;
    }
    std::system(("rm -rf " + dir).c_str());
}

// Root reads any file, so the check runs in a child that has given up root first.
TEST(ServeFiles, PermissionDeniedIs403) {
    // Others get leave to enter the directory, because the child may run under another user;
    // otherwise the 403 would come from the directory and say nothing about the two entries.
    std::string dir = fakes::makeTempDir();
    ::chmod(dir.c_str(), 0755);
    std::ofstream(dir + "/locked.txt") << "private";
    ::chmod((dir + "/locked.txt").c_str(), 0);
    ::mkdir((dir + "/closed").c_str(), 0311);
    // The child ends through _exit, which skips the exit handlers and buffers of the test program
    // it was copied from. Its exit code is its whole report: 0 for success, 1 for a wrong answer,
    // 3 when root could not be given up.
    pid_t pid = ::fork();
    if (pid == 0) {
        // The group is changed first, since a process that is no longer root may not change it.
        // Without root to begin with, nothing needs giving up.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        for (const char* path : {"/locked.txt", "/closed/"}) {
            MemoryExchange ex(request("GET", {}));
            serve(ex, dir, path);
            if (ex.status != 403 || ex.body != "403 Forbidden\n") ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Removed before the checks below, since ASSERT and SKIP both leave the test at once.
    std::system(("rm -rf " + dir).c_str());
    // An exit code exists only if the child ended by itself; one killed by a signal fails here.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot give up root here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Files left alone long enough for the loop serving them to keep them in memory: written once
// for the suite, which then waits until they have settled.
class KeptFiles : public ::testing::Test {
protected:
    static constexpr const char* original = "0123456789";
    // One file for each change, named like the cases of AnswerTheFileAsItIsNow, because the suite
    // shares its files and a change must not spoil another case. A name used there has to be
    // listed here.
    static constexpr const char* changes[] = {"rewritten",    "renamed-over", "appended",    "truncated",
                                              "renamed-away", "removed",      "linked-over", "made-dir"};

    static void SetUpTestSuite() {
        dir = fakes::makeTempDir();
        std::ofstream(dir + "/kept.txt") << original;
        std::ofstream(dir + "/sniffed") << "<!DOCTYPE html><p>x</p>";
        std::ofstream(dir + "/other.txt") << "another file";
        for (const char* name : changes) std::ofstream(dir + "/" + name) << original;
        // The time to settle runs from the last write, so the one wait comes after all of them,
        // with 200 ms to spare.
        std::this_thread::sleep_for(files::SmallFiles::settle + std::chrono::milliseconds(200));
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(dir); }

    // Runs on the test's thread, so a file kept by one call is there for the next although every
    // call has a new io_context.
    static MemoryExchange get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {},
                              std::string method = "GET") {
        MemoryExchange ex(request(std::move(method), std::move(headers)));
        serve(ex, dir, path);
        return ex;
    }
    static bool kept(const std::string& path) { return files::loopFiles().find(dir + path) != nullptr; }

    static std::string dir;
};
std::string KeptFiles::dir;

// A kept file is checked against the file before each answer: whatever another process did to it
// since, the answer is the file as it is now.
TEST_F(KeptFiles, AnswerTheFileAsItIsNow) {
    const auto write = [](const std::string& path, const char* text) { std::ofstream(path) << text; };
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> change;
        unsigned status;
        std::string body;
    } cases[] = {
        {"rewritten", [](const std::string& p) { std::fstream(p, std::ios::in | std::ios::out) << "ABCDEFGHIJ"; }, 200,
         "ABCDEFGHIJ"},
        {"renamed-over",
         [&](const std::string& p) {
             // Ten bytes like the original, so the size does not give the change away; the same
             // goes for the rewritten case, which opens in place without truncating.
             write(p + ".new", "renamed in");
             ::rename((p + ".new").c_str(), p.c_str());
         },
         200, "renamed in"},
        {"appended", [](const std::string& p) { std::ofstream(p, std::ios::app) << "+more"; }, 200, "0123456789+more"},
        {"truncated", [](const std::string& p) { ::truncate(p.c_str(), 4); }, 200, "0123"},
        {"renamed-away", [](const std::string& p) { ::rename(p.c_str(), (p + ".old").c_str()); }, 404,
         "404 page not found\n"},
        {"removed", [](const std::string& p) { ::unlink(p.c_str()); }, 404, "404 page not found\n"},
        {"linked-over",
         [](const std::string& p) {
             ::symlink((dir + "/other.txt").c_str(), (p + ".link").c_str());
             ::rename((p + ".link").c_str(), p.c_str());
         },
         200, "another file"},
        {"made-dir",
         [](const std::string& p) {
             ::unlink(p.c_str());
             ::mkdir(p.c_str(), 0755);
         },
         301, ""},
    };
    for (const auto& c : cases) {
        const std::string path = std::string("/") + c.name;
        // The first request brings the file into memory, and the assertion makes sure of it;
        // otherwise the change would test nothing but an ordinary read.
        EXPECT_EQ(get(path).body, original) << c.name;
        ASSERT_TRUE(kept(path)) << c.name;
        c.change(dir + path);
        // A link is followed to its target, and a directory asked for without a final slash is
        // redirected with 301.
        auto now = get(path);
        EXPECT_EQ(now.status, c.status) << c.name;
        EXPECT_EQ(now.body, c.body) << c.name;
    }
}

// Served from memory, every kind of request gets what a loop that has not kept the file gives.
TEST_F(KeptFiles, AnswerAsTheFileDoes) {
    // The files got their time when the suite wrote them, so the date has to be taken from an
    // answer. The same request makes the file kept.
    const std::string date = fieldOf(get("/kept.txt").headers, "Last-Modified").value_or("");
    ASSERT_FALSE(date.empty());
    ASSERT_TRUE(kept("/kept.txt"));
    struct Case {
        std::string path;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string method = "GET";
    } cases[] = {
        {"/kept.txt", {}},
        {"/kept.txt", {}, "HEAD"},
        {"/kept.txt", {}, "POST"},
        {"/sniffed", {}},
        {"/kept.txt", {{"Range", "bytes=3-5"}}},
        {"/kept.txt", {{"Range", "bytes=-4"}}, "HEAD"},
        {"/kept.txt", {{"Range", "bytes=0-0,-1"}}},
        {"/kept.txt", {{"Range", "bytes=20-"}}},
        {"/kept.txt", {{"Range", "bytes=x"}}},
        {"/kept.txt", {{"If-Modified-Since", date}}},
        {"/kept.txt", {{"If-None-Match", "*"}}, "POST"},
        {"/kept.txt", {{"If-Range", "Sun, 06 Nov 1994 08:49:37 GMT"}, {"Range", "bytes=0-1"}}},
        {"/kept.txt", {{"If-Range", date}, {"Range", "bytes=0-1"}}},
        {"/kept.txt/", {}},
    };
    // A multipart body's boundary is new for every answer.
    const auto sameBoundary = [](MemoryExchange& ex) {
        const std::string prefix = "multipart/byteranges; boundary=";
        for (auto& [name, value] : ex.headers) {
            if (name != "Content-Type" || !value.starts_with(prefix)) continue;
            const std::string boundary = value.substr(prefix.size());
            value = prefix + "B";
            for (std::size_t at; (at = ex.body.find(boundary)) != std::string::npos;)
                ex.body.replace(at, boundary.size(), "B");
        }
    };
    for (auto& c : cases) {
        const std::string what = c.method + " " + c.path + " " + (c.headers.empty() ? "" : c.headers.back().second);
        MemoryExchange fromFile(request(c.method, c.headers));
        std::thread([&] { serve(fromFile, dir, c.path); }).join();  // a thread of its own keeps nothing yet
        get(c.path, c.headers, c.method);                           // kept here, if it was not
        auto fromMemory = get(c.path, c.headers, c.method);
        sameBoundary(fromFile);
        sameBoundary(fromMemory);
        EXPECT_EQ(fromMemory.status, fromFile.status) << what;
        EXPECT_EQ(fromMemory.headers, fromFile.headers) << what;
        EXPECT_EQ(fromMemory.body, fromFile.body) << what;
        // The announced lengths still count the real boundaries, so they agree only if both
        // boundaries have the same length.
        EXPECT_EQ(fromMemory.announced, fromFile.announced) << what;
    }
    EXPECT_TRUE(kept("/sniffed"));
}

// A change within one tick of the timestamp clock leaves a file's stamp as it was: a file changed
// just now is read afresh for every request until it has settled.
TEST(ServeFiles, AFileChangedJustNowIsNotKept) {
    std::string dir = fakes::makeTempDir();
    const std::string file = dir + "/fresh.txt";
    std::ofstream(file) << "first text";
    MemoryExchange first(request("GET", {}));
    serve(first, dir, "/fresh.txt");
    EXPECT_EQ(first.body, "first text");
    // Not kept, unless this machine stalled for longer than the settling time since the write.
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The change time is used because writing sets it and a program cannot set it back as it can
    // the modification time.
    const auto changed =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
    if (std::chrono::system_clock::now() - changed < files::SmallFiles::settle)
        EXPECT_EQ(files::loopFiles().find(file), nullptr);
    // Same length and no truncation, so neither size nor inode changes, and the stamp may not
    // either; a kept copy would still look current.
    std::fstream(file, std::ios::in | std::ios::out) << "other text";
    MemoryExchange second(request("GET", {}));
    serve(second, dir, "/fresh.txt");
    EXPECT_EQ(second.body, "other text");
    std::filesystem::remove_all(dir);
}

}  // namespace
