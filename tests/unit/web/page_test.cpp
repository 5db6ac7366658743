// The page: the upload-limit note, its address with the token, and what the built-in template
// renders.
#include "web/page.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "netaddr/netaddr.hpp"

namespace {

// Only a whole number of 1048576-byte units is shown as MB: 104857600 is 100 of them, while
// 1048577 falls back to plain bytes so that the note is exact. Zero and negative limits both read
// as refusing uploads.
TEST(DescribeMaxUpload, ShowsTheLimitInForce) {
    struct Case {
        std::int64_t limit;
        const char* want;
    } cases[] = {
        {104857600, "100MB"},
        {1048576, "1MB"},
        {1048577, "1048577 bytes"},
        {1000, "1000 bytes"},
        {1, "1 bytes"},
        {0, "none (uploads are refused)"},
        {-5, "none (uploads are refused)"},
        {INT64_MAX, "9223372036854775807 bytes"},
    };
    for (const auto& c : cases) EXPECT_EQ(web::describeMaxUpload(c.limit), c.want) << c.limit;
}

// A non-empty host is copied as it came, port, brackets and case included, and the listen address
// is then ignored: ":9999" does not show up. In the token, letters, digits and "-._~" stay, and
// the rest becomes lowercase percent escapes, a space being %20 and not "+".
TEST(BaseURL, KeepsTheRequestHostAndEncodesTheToken) {
    EXPECT_EQ(web::baseURL("192.168.1.20:8088", ":9999", "0123abcdef"), "http://192.168.1.20:8088/?token=0123abcdef");
    EXPECT_EQ(web::baseURL("[FE80::1]:80", "", "t"), "http://[FE80::1]:80/?token=t");
    EXPECT_EQ(web::baseURL("h", "", "a-b._~Z9"), "http://h/?token=a-b._~Z9");
    EXPECT_EQ(web::baseURL("h", "", "a+b&c#d;e%f g"), "http://h/?token=a%2bb%26c%23d%3be%25f%20g");
}

// With no host, only the port is taken from the listen address, and an empty one adds no port. The
// expected address comes from getPrimaryIP itself, so the test does not depend on the machine's
// network.
TEST(BaseURL, FallsBackToThePrimaryAddressWithTheListenPort) {
    EXPECT_EQ(web::baseURL("", "0.0.0.0:8088", "t"), "http://" + netaddr::getPrimaryIP() + ":8088/?token=t");
    EXPECT_EQ(web::baseURL("", "", "t"), "http://" + netaddr::getPrimaryIP() + "/?token=t");
}

std::unique_ptr<web::Page> builtIn() {
    std::string where;
    auto page = web::Page::load(where);
    // EXPECT rather than ASSERT, since a fatal assertion cannot return from a function with a
    // result. A failed load therefore yields null, and callers must assert the pointer before
    // rendering.
    EXPECT_TRUE(page) << web::templateErrorLine(page.error(), where);
    return page ? std::move(*page) : nullptr;
}

// The values hold characters that each place in the page must escape its own way: markup in the
// directory, an ampersand in the address, and "+", space, "?", "#", "%" and a non-ASCII letter in
// file names. The token is plain hex, so it reads the same encoded or not.
web::PageData sample() {
    web::PageData d;
    d.listen = "0.0.0.0:8088";
    d.dir = "/srv/<drop>&'x'";
    d.token = "0123456789abcdef0123456789abcdef";
    d.base = "http://h:1/?token=a&b";
    d.files = {"R&D+1.txt", "a b.txt", "q?x#y%41", "é.txt"};
    d.ips = {"10.0.0.5", "192.168.1.2"};
    d.version = "0.1.0";
    d.maxUpload = "100MB";
    return d;
}

// Position of needle in hay after from, or npos; for checking document order.
std::size_t after(const std::string& hay, const std::string& needle, std::size_t from) {
    if (from == std::string::npos) return from;
    return hay.find(needle, from);
}

TEST(Page, ShowsEveryPartInDocumentOrder) {
    auto page = builtIn();
    ASSERT_TRUE(page);
    const std::string html = page->render(sample());
    // Must equal the token in sample(), as the expected links are built from it.
    const std::string tok = "0123456789abcdef0123456789abcdef";
    const std::vector<std::string> order = {
        "<!doctype html>",
        "<meta charset=\"utf-8\">",
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
        "<title>tavik-dropwell</title>",
        "<style>",
        "box-sizing: border-box;",
        "</style>",
        "<header>",
        "<b>tavik-dropwell</b> <span class=\"muted\">v0.1.0</span>",
        "<div class=\"muted\">Listen: 0.0.0.0:8088 | Dir: /srv/&lt;drop&gt;&amp;&#39;x&#39;</div>",
        "</header>",
        "<main>",
        "<div class=\"row\">",
        "<b>Connect</b>",
        "<p class=\"muted\">Open this URL on another device:</p>",
        "value=\"http://h:1/?token=a&amp;b\"",
        "<p class=\"muted\">QR:</p>",
        "<img src=\"/qr.png?token=" + tok + "\" alt=\"qr\">",
        "<p class=\"muted\">IPs:</p>",
        "<ul>\n<li>10.0.0.5</li>\n<li>192.168.1.2</li>\n</ul>",
        "<b>Upload</b>",
        "<form action=\"/upload?token=" + tok + "\" method=\"post\" enctype=\"multipart/form-data\">",
        "<input type=\"file\" name=\"file\" multiple>",
        "<div style=\"height: 8px\"></div>",
        "<button type=\"submit\">Upload</button>",
        "</form>",
        "<p class=\"muted\">Max upload: 100MB</p>",
        "<b>Paste</b>",
        "<form action=\"/paste?token=" + tok + "\" method=\"post\" enctype=\"multipart/form-data\">",
        "<textarea name=\"text\" placeholder=\"paste here\"></textarea>",
        "<div style=\"height: 8px\"></div>",
        "<button type=\"submit\">Save</button>",
        "<p class=\"muted\">View: <a href=\"/paste?token=" + tok + "\">/paste</a></p>",
        "<div class=\"card\" style=\"margin-top: 16px\">",
        "<b>Files</b>",
        "<li><a href=\"/files/R&amp;D&#43;1.txt?token=" + tok + "\">R&amp;D&#43;1.txt</a></li>",
        "<li><a href=\"/files/a%20b.txt?token=" + tok + "\">a b.txt</a></li>",
        "<li><a href=\"/files/q%3fx%23y%2541?token=" + tok + "\">q?x#y%41</a></li>",
        "<li><a href=\"/files/%c3%a9.txt?token=" + tok + "\">é.txt</a></li>",
        "</main>",
    };
    std::size_t at = 0;
    for (const auto& part : order) {
        // The search resumes at the start of the previous match, not after it, so two equal
        // neighbours in the list would both match one place. The repeated spacer and form parts
        // are told apart by the different entries between them.
        at = after(html, part, at);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << part << "\n" << html;
    }
    EXPECT_EQ(html.find("<script"), std::string::npos);
    // The first "/paste?token=" is the paste form's action. Searching from there keeps the upload
    // form's enctype, which comes earlier, from satisfying the check.
    EXPECT_NE(html.find("enctype=\"multipart/form-data\"", html.find("/paste?token=")), std::string::npos)
        << "the paste form sends its text as a form part, so that it arrives as typed";
}

TEST(Page, EncodesTheTokenForEveryQueryAndNothingElse) {
    auto page = builtIn();
    ASSERT_TRUE(page);
    auto d = sample();
    d.token = "a b+c&d<\"";
    // One file gives one link to count. It also removes the sample's "a b.txt", whose name would
    // match the search for the raw token's "a b" below.
    d.files = {"f"};
    const std::string html = page->render(d);
    const std::string encoded = "a%20b%2bc%26d%3c%22";
    std::size_t count = 0;
    for (auto at = html.find("token=" + encoded); at != std::string::npos; at = html.find("token=" + encoded, at + 1))
        ++count;
    EXPECT_EQ(count, 5u) << html;  // image, two forms, paste link, one file link
    EXPECT_EQ(html.find("a b"), std::string::npos);
}

// Only the items go: headings and list tags stay, and the lines that open and close a section in
// the template leave no blank line behind.
TEST(Page, EmptyListsPrintNothing) {
    auto page = builtIn();
    ASSERT_TRUE(page);
    auto d = sample();
    d.files.clear();
    d.ips.clear();
    const std::string html = page->render(d);
    EXPECT_NE(html.find("<p class=\"muted\">IPs:</p>\n<ul>\n</ul>"), std::string::npos) << html;
    EXPECT_NE(html.find("<b>Files</b></div>\n<ul>\n</ul>"), std::string::npos) << html;
}

TEST(Page, RendersTheSameFromManyThreads) {
    auto page = builtIn();
    ASSERT_TRUE(page);
    const auto d = sample();
    const std::string want = page->render(d);
    // Sized before any thread starts, so each thread's reference to its own element stays valid
    // and no two threads write the same string.
    std::vector<std::string> got(4);
    std::vector<std::thread> threads;
    for (auto& g : got)
        threads.emplace_back([&] {
            // Only the last of the 50 results is compared; the repeats are there to make the calls
            // overlap on the shared page.
            for (int i = 0; i < 50; ++i) g = page->render(d);
        });
    // Joining comes before the comparison, which reads what the threads wrote; destroying a thread
    // still joinable would also end the process.
    for (auto& t : threads) t.join();
    for (const auto& g : got) EXPECT_EQ(g, want);
}

// The error code carries the kind of mistake and "where" the name or position, which
// templateErrorLine joins into one line. In "ok {{Token" the tag opens after three bytes, hence
// byte 3. A closing tag that does not match the open section is reported itself, not the section
// left open.
TEST(Page, ReportsATemplateThatDoesNotParse) {
    const struct {
        const char* text;
        const char* line;
    } cases[] = {
        {"{{#Files}} unclosed", "unclosed section Files"},
        {"ok {{Token", "unclosed tag at byte 3"},
        {"{{#IPs}}{{/Files}}", "unexpected {{/Files}}"},
        {"{{#Nope}}{{/Nope}}", "unknown section Nope"},
        {"{{Nmae}}", "unknown field Nmae"},
    };
    for (const auto& c : cases) {
        std::string where;
        auto page = web::Page::parse(c.text, where);
        EXPECT_TRUE(page.error()) << c.text;
        EXPECT_FALSE(page) << c.text;
        EXPECT_EQ(web::templateErrorLine(page.error(), where), c.line);
    }
}

}  // namespace
