// The token a service manager hands over as a credential ($CREDENTIALS_DIRECTORY/token): read when
// no -token is given, never shown, and a file that cannot give a token stops the start.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "harness.hpp"

namespace {

using harness::run;

std::string line(const std::string& text, int n) {
    std::size_t start = 0;
    for (int i = 0; i < n; ++i) start = text.find('\n', start) + 1;
    return text.substr(start, text.find('\n', start) - start);
}

// Sets an environment variable for the servers a test starts, and takes it back after.
struct ScopedEnv {
    explicit ScopedEnv(const char* name, const std::string& value) : name(name) { ::setenv(name, value.c_str(), 1); }
    ~ScopedEnv() { ::unsetenv(name); }
    const char* name;
};

TEST(Credential, TokenFromTheCredentialServesAndStaysOutOfTheBanner) {
    auto credentials = harness::tempDir();
    // One trailing newline, as an editor or `echo` leaves it, is not part of the token.
    harness::writeFile(credentials + "/token", "k3y-from-file\n");
    auto r =
        run({"-listen", "127.0.0.1:0", "-dir", harness::tempDir()}, {{"CREDENTIALS_DIRECTORY", credentials}}, "", 1000);
    EXPECT_EQ(line(r.out, 3), "token: from the credential token (systemd)") << r.out << r.err;
    EXPECT_EQ(r.out.find("k3y"), std::string::npos);
    EXPECT_EQ(r.err.find("k3y"), std::string::npos);

    {
        ScopedEnv env("CREDENTIALS_DIRECTORY", credentials);
        harness::Server server({}, "");
        EXPECT_EQ(server.request("GET", "/?token=k3y-from-file").status, 200);
        EXPECT_EQ(server.request("GET", "/?token=k3y-from-file%0A").status, 403);
    }
    // The line end a Windows editor leaves is dropped too; the token then works in a header.
    harness::writeFile(credentials + "/token", "k3y-from-file\r\n");
    {
        ScopedEnv env("CREDENTIALS_DIRECTORY", credentials);
        harness::Server server({}, "");
        EXPECT_EQ(server.request("GET", "/", {{"X-Token", "k3y-from-file"}}).status, 200);
        EXPECT_EQ(server.request("GET", "/?token=k3y-from-file%0D").status, 403);
    }

    // A token on the command line wins; a start without a credential file still makes one up.
    r = run({"-listen", "127.0.0.1:0", "-dir", harness::tempDir(), "-token", "given"},
            {{"CREDENTIALS_DIRECTORY", credentials}}, "", 1000);
    EXPECT_EQ(line(r.out, 3), "token: given");
    // A token typed on the command line is kept as typed, line end and all.
    {
        harness::Server typed({}, "typed\r\n");
        EXPECT_EQ(typed.request("GET", "/?token=typed%0D%0A").status, 200);
        EXPECT_EQ(typed.request("GET", "/?token=typed").status, 403);
    }
    r = run({"-listen", "127.0.0.1:0", "-dir", harness::tempDir()}, {{"CREDENTIALS_DIRECTORY", harness::tempDir()}}, "",
            1000);
    EXPECT_EQ(line(r.out, 3).size(), 7u + 32u) << r.out << r.err;
}

TEST(Credential, AFileThatGivesNoTokenStopsTheStart) {
    struct Case {
        std::string content;  // "<dir>" makes a directory of the name
        std::string reason;
    } cases[] = {
        {"", "the file is empty"},
        {"\n", "the file is empty"},
        {"\r\n", "the file is empty"},
        // What is left after one line end must hold no control character.
        {"abc\r", "the token holds a control character"},
        {"abc\r\r\n", "the token holds a control character"},
        {"abc\n\n", "the token holds a control character"},
        {"first line\nsecond line\n", "the token holds a control character"},
        {std::string("ab\0c", 4), "the token holds a control character"},
        {"a\tb", "the token holds a control character"},
        {"abc\x7f", "the token holds a control character"},
        {"<dir>", "invalid argument"},
        {std::string(5000, 'x'), "file too large"},
    };
    for (const auto& c : cases) {
        auto credentials = harness::tempDir();
        if (c.content == "<dir>")
            ::mkdir((credentials + "/token").c_str(), 0700);
        else
            harness::writeFile(credentials + "/token", c.content);
        auto r = run({"-listen", "127.0.0.1:0", "-dir", harness::tempDir()}, {{"CREDENTIALS_DIRECTORY", credentials}});
        EXPECT_EQ(r.status, 1) << c.reason;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "failed to read the token credential " + credentials + "/token: " + c.reason + "\n");
    }
}

}  // namespace
