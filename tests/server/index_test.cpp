// The page served by the running program: token, headers, the file list from the storage
// directory, the base URL by request host, and the settings it shows.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.hpp"

namespace {

// The href of the file link whose text is name, or nothing.
std::optional<std::string> fileLink(const std::string& html, const std::string& text) {
    // Matches on the whole link text up to the closing tags, so "a.txt" is not found inside a
    // longer name. The text must be given as the page writes it, HTML escapes included.
    auto end = html.find("\">" + text + "</a></li>");
    if (end == std::string::npos) return std::nullopt;
    // Searches backwards from the text, so the nearest link opening is the one taken. The 13 below
    // is the length of that opening up to and including the quote.
    auto start = html.rfind("<li><a href=\"", end);
    return html.substr(start + 13, end - start - 13);
}

// The listed file names in page order.
std::vector<std::string> listed(const std::string& html) {
    std::vector<std::string> out;
    auto files = html.find("<b>Files</b>");
    // The search starts at the Files heading, so links above it are not counted. Without the
    // heading the position is npos, nothing is found and the list is empty.
    for (auto at = html.find("<li><a href=\"/files/", files); at != std::string::npos;
         at = html.find("<li><a href=\"/files/", at + 1)) {
        // Names are returned still escaped: a file "R&D+1.txt" comes back as "R&amp;D&#43;1.txt".
        auto start = html.find("\">", at) + 2;
        out.push_back(html.substr(start, html.find("</a>", start) - start));
    }
    return out;
}

std::string inputValue(const std::string& html) {
    const std::string marker = "<input type=\"text\" readonly value=\"";
    auto at = html.find(marker);
    // A page without the field gives an empty string, so the comparison in the caller fails
    // instead of substr throwing.
    if (at == std::string::npos) return "";
    at += marker.size();
    return html.substr(at, html.find('"', at) - at);
}

TEST(Index, RefusesAWrongTokenAndServesEveryUnclaimedPath) {
    harness::Server s;
    // Differs from the right token in the case of one letter only, so the comparison must be
    // exact.
    auto refused = s.request("GET", "/?token=Secret");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "forbidden\n");
    EXPECT_EQ(refused.body.find("<html"), std::string::npos);

    // Neither the method nor the body matters on these paths. "/upload/" with its last slash is
    // not the upload address, so it gets the page as well.
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/"}, {"GET", "/upload/"}, {"GET", "/favicon.ico"}, {"POST", "/"}, {"DELETE", "/index.html"}}) {
        auto r = s.request(method, path + "?token=secret", {{"Content-Type", "text/plain"}}, "ignored body");
        EXPECT_EQ(r.status, 200) << method << " " << path;
        EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8") << path;
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(r.body.rfind("<!doctype html>", 0), 0u) << path;
        EXPECT_FALSE(r.header("Set-Cookie")) << path;
        EXPECT_EQ(r.header("Cache-Control"), "no-store") << path;
        EXPECT_FALSE(r.header("X-Content-Type-Options")) << path;
    }
    auto head = s.request("HEAD", "/?token=secret");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
}

TEST(Index, ListsTheStoredFilesInByteOrder) {
    harness::Server s;
    // Picked so that byte order differs from other orders: capitals come before small letters,
    // "file10" before "file9", "a b.txt" before "a.txt" (space is 0x20, the dot 0x2e), and the
    // UTF-8 name comes last.
    for (const char* name : {"a.txt", "B.txt", "file9", "file10", ".hidden", "paste.txt", "a b.txt", "R&D+1.txt",
                             "\xc3\xa9.txt", "50%41 off?#.txt"})
        harness::writeFile(s.dir() + "/" + name, "x");
    // The real directory must be missing from the list, while a link to a directory and a link to
    // nothing are both listed by name.
    ASSERT_EQ(::mkdir((s.dir() + "/subdir").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((s.dir() + "/subdir").c_str(), (s.dir() + "/linkdir").c_str()), 0);
    ASSERT_EQ(::symlink("/nonexistent", (s.dir() + "/dangling").c_str()), 0);

    auto html = s.get("/").body;
    EXPECT_EQ(listed(html),
              (std::vector<std::string>{".hidden", "50%41 off?#.txt", "B.txt", "R&amp;D&#43;1.txt", "a b.txt", "a.txt",
                                        "dangling", "file10", "file9", "linkdir", "paste.txt", "\xc3\xa9.txt"}));
    EXPECT_EQ(fileLink(html, "a b.txt"), "/files/a%20b.txt?token=secret");
    EXPECT_EQ(fileLink(html, "\xc3\xa9.txt"), "/files/%c3%a9.txt?token=secret");
    // The path keeps & and + as they are; only the HTML escaping of the attribute changes them.
    EXPECT_EQ(fileLink(html, "R&amp;D&#43;1.txt"), "/files/R&amp;D&#43;1.txt?token=secret");
    // The percent sign itself is encoded, so "%41" in the name becomes "%2541" and cannot be
    // decoded to "A".
    EXPECT_EQ(fileLink(html, "50%41 off?#.txt"), "/files/50%2541%20off%3f%23.txt?token=secret");
}

TEST(Index, EmptyDirectoryGivesAnEmptyFilesCard) {
    harness::Server s;
    auto html = s.get("/").body;
    EXPECT_NE(html.find("<b>Files</b></div>\n<ul>\n</ul>"), std::string::npos) << html;
}

TEST(Index, BaseURLNamesTheHostTheRequestCameThrough) {
    harness::Server s;
    struct Case {
        std::string host;
        std::string want;
    } cases[] = {
        {"192.168.1.20:8088", "http://192.168.1.20:8088/?token=secret"},
        {"Laptop.Local", "http://Laptop.Local/?token=secret"},
        {"[fe80::1]:9", "http://[fe80::1]:9/?token=secret"},
    };
    for (const auto& c : cases) {
        // Written by hand so that the Host field can differ from the address really connected to.
        // The case of the letters and the IPv6 brackets must come back unchanged.
        auto raw = harness::exchange(
            s.port(), "GET /?token=secret HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(inputValue(harness::parse(raw).body), c.want) << c.host;
    }
    // No host at all: the discovered address with the port of the listen setting.
    auto raw = harness::exchange(s.port(), "GET /?token=secret HTTP/1.0\r\n\r\n");
    // The discovered address depends on the machine, so only the scheme in front and the port and
    // token behind it are compared.
    auto value = inputValue(harness::parse(raw).body);
    const std::string tail = ":" + std::to_string(s.port()) + "/?token=secret";
    EXPECT_EQ(value.rfind("http://", 0), 0u) << value;
    // Must stop the test here: with a shorter value the subtraction below would wrap around and
    // substr would throw.
    ASSERT_GE(value.size(), tail.size());
    EXPECT_EQ(value.substr(value.size() - tail.size()), tail) << value;
}

TEST(Index, CarriesAnyTokenEncodedSoEveryLinkWorks) {
    harness::Server s({}, "a+b&c #%;");
    harness::writeFile(s.dir() + "/f.txt", "x");
    // The request uses capital hex digits and the page answers with small ones; both decode to the
    // same token.
    auto r = s.request("GET", "/?token=a%2Bb%26c%20%23%25%3B");
    ASSERT_EQ(r.status, 200);
    const std::string enc = "a%2bb%26c%20%23%25%3b";
    EXPECT_EQ(inputValue(r.body), "http://" + s.hostPort() + "/?token=" + enc);
    for (const std::string& place : {"src=\"/qr.png?token=" + enc + "\"", "action=\"/upload?token=" + enc + "\"",
                                     "action=\"/paste?token=" + enc + "\"", "href=\"/paste?token=" + enc + "\"",
                                     "href=\"/files/f.txt?token=" + enc + "\""})
        EXPECT_NE(r.body.find(place), std::string::npos) << place;
    // What the page links to is let in.
    EXPECT_EQ(s.request("GET", "/qr.png?token=" + enc).status, 200);
}

TEST(Index, ShowsTheSettingsEscaped) {
    auto dir = harness::tempDir() + "/a<b>&c";
    harness::Server s({"-dir", dir, "-max-upload", "1000"});
    auto html = s.get("/").body;
    // The 6 is the length of "a<b>&c", the only part of the path that is expected to change by
    // escaping.
    EXPECT_NE(
        html.find("Listen: " + s.hostPort() + " | Dir: " + dir.substr(0, dir.size() - 6) + "a&lt;b&gt;&amp;c</div>"),
        std::string::npos)
        << html;
    EXPECT_NE(html.find("<span class=\"muted\">v0.1.0</span>"), std::string::npos);
    EXPECT_NE(html.find("Max upload: 1000 bytes"), std::string::npos);
}

TEST(Index, MaxUploadNoteFollowsTheSetting) {
    struct Case {
        std::vector<std::string> args;
        std::string note;
    } cases[] = {
        {{}, "Max upload: 100MB"},
        {{"-max-upload", "0x1400000"}, "Max upload: 20MB"},
        {{"-max-upload", "0"}, "Max upload: none (uploads are refused)"},
    };
    // Hexadecimal is accepted too: 0x1400000 is 20971520, which is 20 * 1048576 and so shown as
    // 20MB. Zero is a limit that refuses uploads, not the lack of a limit.
    for (const auto& c : cases) {
        harness::Server s(c.args);
        EXPECT_NE(s.get("/").body.find("<p class=\"muted\">" + c.note + "</p>"), std::string::npos) << c.note;
    }
}

}  // namespace
