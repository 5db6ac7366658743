// Start-up as a user meets it: banner, messages, exit statuses, the storage directory.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.hpp"

namespace {

using harness::run;

// Keeps only pieces that end in a newline: "a\n\nb" gives "a" and "", and the unfinished "b" is
// dropped. A count of five below therefore also shows that the fifth banner line was terminated.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    return out;
}

// Compared with the whole of stderr, so a change to an option's name, default or help text has to
// be repeated here.
const std::string usage = std::string("Usage of ") + DROPWELL_BINARY +
                          ":\n"
                          "  -dir string\n"
                          "    \tstorage directory\n"
                          "  -listen string\n"
                          "    \tlisten address (default \"0.0.0.0:8088\")\n"
                          "  -max-upload int\n"
                          "    \tmax upload size bytes (default 104857600)\n"
                          "  -token string\n"
                          "    \taccess token (random if empty)\n";

// Asking for help ends with status 0 and a wrong option with 2, but both write the usage to stderr
// and leave stdout empty.
TEST(Startup, HelpAndOptionErrors) {
    for (const char* arg : {"-h", "-help", "--h", "--help"}) {
        auto r = run({arg});
        EXPECT_EQ(r.status, 0) << arg;
        EXPECT_EQ(r.err, usage) << arg;
        EXPECT_EQ(r.out, "") << arg;
    }
    // An unknown option is reported with one dash even when typed with two, while bad syntax is
    // quoted as typed. In the third case -listen comes last, so no value follows it.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"---x"}, "bad flag syntax: ---x"},
        {{"--nope"}, "flag provided but not defined: -nope"},
        {{"-token", "x", "-listen"}, "flag needs an argument: -listen"},
        {{"-max-upload", "10MB"}, "invalid value \"10MB\" for flag -max-upload: parse error"},
    };
    for (const auto& c : cases) {
        auto r = run(c.args);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_EQ(r.err, c.message + "\n" + usage);
        EXPECT_EQ(r.out, "");
    }
}

TEST(Startup, DefaultsBannerAndStorageDirectory) {
    auto home = harness::tempDir();
    // Without options: the default listen address, HOME/dropwell, a random token.
    auto r = run({"-listen", "127.0.0.1:0"}, {{"HOME", home + "/"}}, "", 1000);
    auto out = lines(r.out);
    // Stops the test here on a short banner, since the lines below index out[0] to out[4].
    ASSERT_EQ(out.size(), 5u) << r.out << r.err;
    EXPECT_EQ(out[0], "tavik-dropwell 0.1.0");
    // The banner repeats the option's value: port 0 stays 0 instead of becoming the port the
    // system picks.
    EXPECT_EQ(out[1], "listen: http://127.0.0.1:0");
    // HOME was given with a trailing slash, yet only one slash may stand before "dropwell".
    EXPECT_EQ(out[2], "dir: " + home + "/dropwell");
    // Seven characters of "token: " and 32 hex digits. The length must be checked first, because
    // the search below also returns npos when it starts past the end of a short line.
    ASSERT_EQ(out[3].size(), 7u + 32u);
    EXPECT_EQ(out[3].find_first_not_of("0123456789abcdef", 7), std::string::npos);
    EXPECT_EQ(out[4], "open / in your browser");
    struct stat st {};
    ASSERT_EQ(::stat((home + "/dropwell").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    // Without HOME: ./dropwell in the working directory; an empty -token is random too.
    auto cwd = harness::tempDir();
    // The escape ends at 'u' because that is no hex digit; a marker text starting with a to f
    // would be absorbed into it.
    r = run({"-listen", "127.0.0.1:0", "-token="}, {{"HOME", "\x01unset"}}, cwd, 1000);
    out = lines(r.out);
    ASSERT_EQ(out.size(), 5u) << r.err;
    EXPECT_EQ(out[2], "dir: ./dropwell");
    EXPECT_EQ(out[3].size(), 7u + 32u);
    EXPECT_EQ(::stat((cwd + "/dropwell").c_str(), &st), 0);

    // Missing parents are made; the path is shown as typed.
    r = run({"-listen", "127.0.0.1:0", "-dir", cwd + "/a//b/c/", "-token", "t"}, {}, "", 1000);
    out = lines(r.out);
    ASSERT_EQ(out.size(), 5u) << r.err;
    EXPECT_EQ(out[2], "dir: " + cwd + "/a//b/c/");
    EXPECT_EQ(out[3], "token: t");
    EXPECT_EQ(::stat((cwd + "/a/b/c").c_str(), &st), 0);
    // The mask clears group and other write bits, which 0755 does not have, so the expected mode
    // is 0755 itself.
    EXPECT_EQ(st.st_mode & 0777, 0755u & ~0022u);
}

TEST(Startup, StorageDirectoryThatCannotBeMade) {
    auto base = harness::tempDir();
    harness::writeFile(base + "/file", "x");
    // Both paths give the same message: for file/sub the error names the parent that blocks it,
    // not the full path asked for.
    for (const std::string& dir : {base + "/file", base + "/file/sub"}) {
        auto r = run({"-dir", dir});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "failed to create dir: mkdir " + base + "/file: not a directory\n");
    }
}

TEST(Startup, ListenerFailuresComeAfterTheBanner) {
    // Lives until the test ends, so its port stays taken while the first case tries to listen on
    // it.
    harness::Server busy;
    auto dir = harness::tempDir();
    // 65536 is one past the highest port; cut to 16 bits it would become 0, and 99999 would become
    // 34463.
    struct Case {
        std::string listen, error;
    } cases[] = {
        {busy.hostPort(), "server error: listen tcp " + busy.hostPort() + ": bind: address already in use\n"},
        {"8088", "server error: listen tcp: address 8088: missing port in address\n"},
        // Ports out of range or not numbers are refused, not wrapped or looked up as services.
        {"127.0.0.1:99999", "server error: listen tcp: address 99999: invalid port\n"},
        {"127.0.0.1:65536", "server error: listen tcp: address 65536: invalid port\n"},
        {":-1", "server error: listen tcp: address -1: invalid port\n"},
        {"127.0.0.1:abc", "server error: listen tcp: lookup tcp/abc: unknown port\n"},
        {"127.0.0.1:http", "server error: listen tcp: lookup tcp/http: unknown port\n"},
    };
    for (const auto& c : cases) {
        auto r = run({"-listen", c.listen, "-dir", dir, "-token", "t"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(lines(r.out).size(), 5u);
        EXPECT_EQ(r.err, c.error);
    }
}

TEST(Startup, ArgumentsAfterTheOptionsAreIgnored) {
    auto dir = harness::tempDir();
    auto r = run({"-listen", "127.0.0.1:0", "-dir", dir, "extra", "-token", "x"}, {}, "", 1000);
    auto out = lines(r.out);
    ASSERT_EQ(out.size(), 5u);
    // Option parsing stops at "extra", so the -token after it is never read and the line shows a
    // random token.
    EXPECT_NE(out[3], "token: x");
}

}  // namespace
