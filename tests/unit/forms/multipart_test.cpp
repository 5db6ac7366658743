// The multipart parser fed in pieces of every size: parts, their header fields, limits.
#include "forms/multipart.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

using forms::MultipartError;

// Drives forms::MultipartParser with bodies cut into pieces and compares what reaches a receiver.
// A recording receiver gathers fields and data part by part, and the helpers repeat a body at
// several piece sizes to show that a cut never changes the outcome. Tables cover well-formed and
// malformed bodies, further tests cover the limits, and a random test uses its own delimiter
// search to decide which data is legal. The order of calls is feed until the input ends or an
// error comes, then finish only if there was no error.
struct Part {
    forms::PartFields fields;
    std::string data;
    // Set by partEnd, which tells a part that was closed by a delimiter from one that only
    // received data.
    bool ended = false;
};

struct Recorder final : forms::MultipartReceiver {
    std::vector<Part> parts;
    // Opens the entry that later partData and partEnd calls reach through parts.back(). Answering
    // uncharged leaves the header field allowance whole for the next block, which the Limits test
    // depends on.
    forms::PartHeader partBegin(const forms::PartFields& fields) override {
        parts.push_back({fields, {}, false});
        return forms::PartHeader::uncharged;
    }
    bool partData(std::string_view data) override {
        EXPECT_FALSE(parts.empty());
        // An empty part must show as partBegin followed directly by partEnd, never as a call with
        // no bytes.
        EXPECT_FALSE(data.empty());
        // One part's data may come in several calls, so it is appended. The bytes are copied
        // because the parts are read after the parse is over.
        parts.back().data.append(data);
        return true;
    }
    bool partEnd() override {
        parts.back().ended = true;
        return true;
    }
};

// The first error from feed or finish, with the parts delivered up to then; they are kept on
// failure too.
struct Outcome {
    std::error_code error;
    std::vector<Part> parts;
};

Outcome parse(std::string_view body, std::size_t piece, std::string_view boundary = "b",
              forms::MultipartLimits limits = {}) {
    Recorder rec;
    forms::MultipartParser parser(boundary, rec, limits);
    Outcome out;
    // An empty body never enters the loop, so finish alone judges it. The last piece may be short:
    // 10 bytes in pieces of 7 are fed as 7 and 3, since substr stops at the end.
    for (std::size_t at = 0; at < body.size() && !out.error; at += piece)
        out.error = parser.feed(body.substr(at, piece));
    // Only finish can tell that no more bytes will come, so a body cut short is reported here at
    // the latest.
    if (!out.error) out.error = parser.finish();
    out.parts = std::move(rec.parts);
    return out;
}

// Parses whole and in pieces of 1, 2, 3, 7 and 64 bytes; every way must give the same outcome.
Outcome parseAllWays(std::string_view body, std::string_view boundary = "b", forms::MultipartLimits limits = {}) {
    // One more than the length puts the whole body in a single feed and keeps the step above zero
    // for an empty body.
    Outcome whole = parse(body, body.size() + 1, boundary, limits);
    // Size 1 cuts between all neighbouring bytes, so also between CR and LF and inside the
    // boundary.
    for (std::size_t piece : {1, 2, 3, 7, 64}) {
        Outcome split = parse(body, piece, boundary, limits);
        EXPECT_EQ(split.error, whole.error) << "piece " << piece;
        EXPECT_EQ(split.parts.size(), whole.parts.size()) << "piece " << piece;
        // The size check above does not stop the test, so the shorter list bounds the index.
        // Refused bodies are compared as well: the data delivered before the error must not depend
        // on the cuts.
        for (std::size_t i = 0; i < std::min(split.parts.size(), whole.parts.size()); ++i) {
            EXPECT_EQ(split.parts[i].data, whole.parts[i].data) << "piece " << piece << " part " << i;
            EXPECT_EQ(split.parts[i].fields, whole.parts[i].fields) << "piece " << piece << " part " << i;
        }
    }
    return whole;
}

TEST(Multipart, BodiesAndTheirParts) {
    struct Case {
        const char* what;
        std::string body;
        std::error_code error;
        std::vector<std::string> data;  // each part's data, in order
    };
    // Ends with the empty line that closes the header block, so whatever follows is data. A row
    // that needs one more field after it drops the last two bytes.
    const std::string cd = "Content-Disposition: form-data; name=\"f\"\r\n\r\n";
    // The line end before a delimiter belongs to the delimiter: one\r\n--b gives "one". The
    // boundary counts only when white space, a line end or "--" follows, so \r\n--bX and \r\n--b-y
    // stay data.
    const std::vector<Case> cases = {
        {"two parts", "--b\r\n" + cd + "one\r\n--b\r\n" + cd + "two\r\n--b--\r\n", {}, {"one", "two"}},
        {"preamble and epilogue are skipped",
         "junk\r\n--bx\r\n--b\r\n" + cd + "x\r\n--b--\r\nafter\r\n--b\r\n",
         {},
         {"x"}},
        {"bare LF line ends", "--b\nA: 1\n\nline1\nline2\n--b--\n", {}, {"line1\nline2"}},
        {"empty part, delimiter right after the header", "--b\r\n" + cd + "--b\r\n" + cd + "\r\n--b--", {}, {"", ""}},
        {"boundary text in the data",
         "--b\r\n" + cd + "a\r\n--bX\r\n--b-y\r\n--\r\n-b\r\n--b--",
         {},
         {"a\r\n--bX\r\n--b-y\r\n--\r\n-b"}},
        {"CR and LF in data", "--b\r\n" + cd + "\r\r\n\n\r\n-\r\n--\r\n\r\n--b--\r\n", {}, {"\r\r\n\n\r\n-\r\n--\r\n"}},
        {"white space after delimiters", "--b \t\r\n" + cd + "x\r\n--b  \r\n" + cd + "y\r\n--b-- \r\n", {}, {"x", "y"}},
        {"closing delimiter without line end", "--b\r\n" + cd + "x\r\n--b--", {}, {"x"}},
        {"only a closing delimiter", "--b--\r\n", {}, {}},
        {"empty body", "", MultipartError::malformed, {}},
        {"no delimiter", "hello\r\n", MultipartError::malformed, {}},
        {"cut in the data", "--b\r\n" + cd + "abc", MultipartError::malformed, {}},
        {"cut in the header", "--b\r\nContent-Dispo", MultipartError::malformed, {}},
        {"cut after a delimiter", "--b\r\n" + cd + "x\r\n--b", MultipartError::malformed, {}},
        {"no closing delimiter", "--b\r\n" + cd + "x\r\n--b\r\n", MultipartError::malformed, {}},
        {"text after a delimiter", "--b\r\n" + cd + "x\r\n--b junk\r\n" + cd + "--b--", MultipartError::malformed, {}},
        {"LF after CRLF delimiter", "--b\r\n" + cd + "x\r\n--b--\n", MultipartError::malformed, {}},
        {"header line without colon", "--b\r\nNoColon\r\n\r\nx\r\n--b--", MultipartError::malformed, {}},
        {"continuation first", "--b\r\n  A: 1\r\n\r\nx\r\n--b--", MultipartError::malformed, {}},
        {"empty field name", "--b\r\n: form-data; name=\"f\"\r\n\r\nx\r\n--b--", MultipartError::malformed, {}},
        {"empty field name after a field",
         "--b\r\n" + cd.substr(0, cd.size() - 2) + ":\r\n\r\nx\r\n--b--",
         MultipartError::malformed,
         {}},
        {"control byte in a value", "--b\r\nA: \x01\r\n\r\nx\r\n--b--", MultipartError::malformed, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome out = parseAllWays(c.body);
        EXPECT_EQ(out.error, c.error);
        // Rows with an error list no data, though parts may have begun before it: the body cut in
        // the data has already opened one.
        if (c.error) continue;
        ASSERT_EQ(out.parts.size(), c.data.size());
        for (std::size_t i = 0; i < c.data.size(); ++i) {
            EXPECT_EQ(out.parts[i].data, c.data[i]);
            EXPECT_TRUE(out.parts[i].ended);
        }
    }
}

TEST(Multipart, PartFields) {
    // A line starting with a space or tab continues the field before it. The line end and the
    // white space become one space, and blanks at the end of the value go, so \r\n\tfilename=x
    // followed by two spaces adds " filename=x".
    Outcome out = parseAllWays(
        "--b\r\nContent-Disposition: form-data;\r\n name=\"f\"\r\n\tfilename=x  \r\n"
        "X-Empty:\r\nBad Key: kept\r\n\r\ndata\r\n--b--");
    ASSERT_FALSE(out.error);
    ASSERT_EQ(out.parts.size(), 1u);
    forms::PartFields want = {
        {"Content-Disposition", "form-data; name=\"f\" filename=x"}, {"X-Empty", ""}, {"Bad Key", "kept"}};
    EXPECT_EQ(out.parts[0].fields, want);
    EXPECT_EQ(forms::fieldValue(out.parts[0].fields, "content-disposition"), "form-data; name=\"f\" filename=x");
    // "Bad" is only the start of the name "Bad Key"; a lookup must match the whole name.
    EXPECT_FALSE(forms::fieldValue(out.parts[0].fields, "Bad"));
}

// Builds n parts that each hold the data x. With fieldsEach at 0 the header block is just its
// empty line, so parts can be counted without touching the field allowance.
std::string manyParts(int n, int fieldsEach) {
    std::string body;
    for (int i = 0; i < n; ++i) {
        body += "--b\r\n";
        for (int f = 0; f < fieldsEach; ++f) body += "X-F: 1\r\n";
        body += "\r\nx\r\n";
    }
    return body + "--b--\r\n";
}

TEST(Multipart, Limits) {
    EXPECT_FALSE(parse(manyParts(1000, 0), 4096).error);
    EXPECT_EQ(parse(manyParts(1001, 0), 4096).error, MultipartError::tooManyParts);

    // The allowance is per block until the receiver charges it.
    forms::MultipartLimits limits;
    limits.headerFieldAllowance = 3;
    // Fifteen fields in all pass an allowance of 3, because Recorder leaves every block uncharged;
    // four in one block do not.
    EXPECT_FALSE(parse(manyParts(5, 3), 4096, "b", limits).error);
    EXPECT_EQ(parse(manyParts(1, 4), 4096, "b", limits).error, MultipartError::tooManyHeaderFields);

    // Starts again from the defaults, so the allowance of 3 cannot be what refuses the next body.
    limits = {};
    limits.maxHeaderBytes = 100;
    // The field line has 203 bytes before its line end against a limit of 100. Fed 7 bytes at a
    // time, the header's size has to be counted across feeds.
    EXPECT_EQ(parse("--b\r\nA: " + std::string(200, 'x') + "\r\n\r\n\r\n--b--", 7, "b", limits).error,
              MultipartError::headerTooLarge);

    // The body would fit an empty boundary, with "--" as delimiter and "----" as the closing one,
    // and is still refused.
    EXPECT_EQ(parse("--\r\n\r\n\r\n----\r\n", 10, "").error, MultipartError::malformed);
}

// A receiver that charges every block's fields, as a form reader does for the parts it keeps.
struct Charger final : forms::MultipartReceiver {
    forms::PartHeader partBegin(const forms::PartFields&) override { return forms::PartHeader::charged; }
    bool partData(std::string_view) override { return true; }
    bool partEnd() override { return true; }
};

TEST(Multipart, ChargedFieldsUseTheAllowanceUp) {
    // With 2 fields a part and an allowance of 6, three parts use it up exactly, and the fourth
    // finds nothing left.
    for (auto [parts, error] :
         {std::pair{3, std::error_code{}}, {4, make_error_code(MultipartError::tooManyHeaderFields)}}) {
        Charger c;
        forms::MultipartLimits limits;
        limits.headerFieldAllowance = 6;
        forms::MultipartParser parser("b", c, limits);
        auto e = parser.feed(manyParts(parts, 2));
        if (!e) e = parser.finish();
        EXPECT_EQ(e, error) << parts;
    }
}

// Whether data holds a real delimiter: the boundary after a line end (or at the very start),
// followed by white space, a line end or "--".
bool holdsDelimiter(const std::string& data, const std::string& boundary) {
    // Adds what follows the data in the body, a line end and the next delimiter's dashes, so a
    // boundary at the very end of the data is seen as complete.
    const std::string s = data + "\r\n--";
    auto realAt = [&](std::size_t end) {
        return end < s.size() &&
               (std::string(" \t\r\n").find(s[end]) != std::string::npos || s.compare(end, 2, "--") == 0);
    };
    const std::string dash = "--" + boundary;
    // The empty line that ends the header stands right before the data, so a boundary at its first
    // byte already follows a line end.
    if (s.compare(0, dash.size(), dash) == 0 && realAt(dash.size())) return true;
    // The boundary ends 2 bytes of CRLF and the dashed boundary past i. Only CRLF is searched for:
    // data with a bare LF before the boundary is kept, and the parser must pass it through.
    for (auto i = s.find("\r\n" + dash); i != std::string::npos; i = s.find("\r\n" + dash, i + 1))
        if (realAt(i + 2 + dash.size())) return true;
    return false;
}

// Data full of near-delimiters, cut at random places, must come out byte for byte.
TEST(Multipart, RandomDataAndPieces) {
    // A fixed seed gives the same bodies on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    // The boundary starts with dashes itself, so runs of dashes in the data overlap with the
    // delimiter's six and give the parser false starts.
    const std::string boundary = "----xYz01";
    const std::vector<std::string> atoms = {"\r",
                                            "\n",
                                            "\r\n",
                                            "-",
                                            "--",
                                            "\r\n--",
                                            "\r\n------xYz0",
                                            "------xYz01",
                                            "\r\n------xYz01x",
                                            "\r\n------xYz01-a",
                                            "a",
                                            "bc",
                                            std::string(1, '\0')};
    for (int round = 0; round < 300; ++round) {
        std::vector<std::string> datas;
        std::string body = "preamble\r\n";
        int parts = 1 + static_cast<int>(rng() % 3);
        for (int p = 0; p < parts; ++p) {
            std::string data;
            // The first draw is unconditional, as data is still empty; further draws follow only
            // while the data holds a real delimiter, 50 in all at most.
            for (int attempt = 0; attempt < 50 && (attempt == 0 || holdsDelimiter(data, boundary)); ++attempt) {
                data.clear();
                int n = static_cast<int>(rng() % 40);
                for (int i = 0; i < n; ++i) data += atoms[rng() % atoms.size()];
            }
            // If the last draw still holds a delimiter, empty data takes its place, which cannot
            // hold one.
            if (holdsDelimiter(data, boundary)) data.clear();
            datas.push_back(data);
            body += "--" + boundary + "\r\nA: b\r\n\r\n" + data + "\r\n";
        }
        body += "--" + boundary + "--\r\n";

        Recorder rec;
        forms::MultipartParser parser(boundary, rec);
        std::error_code error;
        for (std::size_t at = 0; at < body.size() && !error;) {
            std::size_t n = 1 + rng() % 20;
            error = parser.feed(std::string_view(body).substr(at, n));
            // May step past the end on the last piece; the loop condition is tested before substr
            // is called again.
            at += n;
        }
        if (!error) error = parser.finish();
        ASSERT_FALSE(error) << body;
        ASSERT_EQ(rec.parts.size(), datas.size()) << body;
        for (std::size_t i = 0; i < datas.size(); ++i) ASSERT_EQ(rec.parts[i].data, datas[i]) << body;
    }
}

}  // namespace
