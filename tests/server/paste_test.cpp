// "/paste" against the running program: saves and views, the size limit, permission bits, where
// a save may write, and saves racing with views.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>

#include "harness.hpp"

namespace {

namespace fs = std::filesystem;

// Sends the text as a plain body, which is stored byte for byte; the form's multipart way is
// tested on its own below.
harness::Response save(const harness::Server& srv, const std::string& text) {
    return srv.request("POST", "/paste?token=secret", {{"Content-Type", "text/plain"}}, text);
}

std::string view(const harness::Server& srv) {
    return srv.get("/paste").body;
}

TEST(Paste, SaveAndView) {
    harness::Server srv;
    // A view before any save is empty and creates nothing.
    auto r = srv.get("/paste");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(r.header("X-Content-Type-Options"));
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(fs::exists(srv.dir() + "/paste.txt"));

    // Looks like an encoded form but is sent as text/plain, so neither "text=" nor the plus sign
    // is interpreted.
    r = save(srv, "text=hello+world");
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("Location"), "/?token=secret");
    EXPECT_EQ(view(srv), "text=hello+world");
    EXPECT_EQ(harness::readFile(srv.dir() + "/paste.txt"), "text=hello+world");

    // The length must be given because the text starts with a NUL, which would otherwise end it at
    // once. The same 10 is the Content-Length that HEAD reports below.
    const std::string binary("\x00\xff\r\n\x01 bytes", 10);
    EXPECT_EQ(save(srv, binary).status, 303);
    EXPECT_EQ(view(srv), binary);

    // Only POST, exactly so, saves; HEAD has the view's header without its body.
    for (const char* method : {"post", "PUT", "DELETE"}) {
        r = srv.request(method, "/paste?token=secret", {}, "ignored");
        EXPECT_EQ(r.status, 200) << method;
        EXPECT_EQ(r.body, binary) << method;
    }
    r = srv.request("HEAD", "/paste?token=secret");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Length"), "10");
    EXPECT_EQ(r.body, "");

    // Saving nothing is still a save: the file then exists and is empty, unlike before the first
    // save, when there was no file.
    EXPECT_EQ(srv.request("POST", "/paste?token=secret").status, 303);
    EXPECT_EQ(view(srv), "");
    EXPECT_TRUE(fs::exists(srv.dir() + "/paste.txt"));
    // Exactly one entry in the directory shows that the saves left no temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(srv.dir()), fs::directory_iterator()), 1);
}

TEST(Paste, TokenIsCheckedFirst) {
    harness::Server srv;
    save(srv, "kept");
    for (const char* method : {"GET", "POST"}) {
        // The path carries no token here, so both methods must be refused; the view afterwards
        // shows that the refused POST did not replace the text.
        auto r = srv.request(method, "/paste", {}, "replaced?");
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.body, "forbidden\n");
    }
    EXPECT_EQ(view(srv), "kept");
}

TEST(Paste, RedirectHomeCarriesAnyTokenIntact) {
    harness::Server srv({}, "a+b&c d");
    auto r = srv.request("POST", "/paste", {{"X-Token", "a+b&c d"}}, "x");
    EXPECT_EQ(r.status, 303);
    // The token came raw in a header but goes back in a query, so it must be encoded: a bare plus
    // would be read there as a space, and & would end the value.
    EXPECT_EQ(r.header("Location"), "/?token=a%2bb%26c%20d");
}

TEST(Paste, SizeLimit) {
    harness::Server srv;
    // Exactly 1048576 bytes, the largest text accepted. One byte more is refused below, and the
    // text saved before stays.
    const std::string full(1048576, 'a');
    EXPECT_EQ(save(srv, full).status, 303);
    EXPECT_EQ(view(srv), full);

    auto r = save(srv, std::string(1048577, 'b'));
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "paste too large\n");
    EXPECT_EQ(view(srv), full);

    // A larger paste file put there by other means is shown whole.
    const std::string huge(3 << 20, 'c');
    // 3 MiB is three times what a save accepts, so the limit holds for saves and not for views.
    harness::writeFile(srv.dir() + "/paste.txt", huge);
    EXPECT_EQ(view(srv), huge);
}

// The page's form sends the text as the field "text" of a multipart form: that field's bytes are
// the text, whatever they hold; a form that does not parse changes nothing.
TEST(Paste, AFormSavesItsTextFieldAsTyped) {
    harness::Server srv;
    // Holds the characters that form decoding would change (+, %, &, =), a CRLF like the one that
    // ends a part, and UTF-8 bytes.
    const std::string typed = "hello world & more + 100% = sure?\r\nzweite Zeile: \xC3\xBC\xC3\xB1\xC3\xAD";
    // Builds one part without the closing "--b--", which each case adds itself, so that one case
    // can leave it out.
    auto field = [](const std::string& name, const std::string& value) {
        return "--b\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    };
    const struct {
        const char* name;
        std::string body;
        int status;
        std::string text;  // the paste afterwards
    } cases[] = {
        {"the field holds the text", field("text", typed) + "--b--\r\n", 303, typed},
        {"only the first field counts", field("x", "y") + field("text", "one") + field("text", "two") + "--b--\r\n",
         303, "one"},
        {"no field is the empty text", field("other", "x") + "--b--\r\n", 303, ""},
        {"a form that does not end keeps the old text", field("text", "cut"), 400, "old"},
        {"a text over the limit keeps the old text", field("text", std::string(1048577, 'l')) + "--b--\r\n", 413,
         "old"},
    };
    for (const auto& c : cases) {
        // Puts a known text in place before each case, so "old" afterwards means the form changed
        // nothing.
        save(srv, "old");
        auto r = srv.request("POST", "/paste?token=secret", {{"Content-Type", "multipart/form-data; boundary=b"}},
                             c.body);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(view(srv), c.text) << c.name;
    }
}

TEST(Paste, PermissionBits) {
    harness::Server srv;
    save(srv, "one");
    struct stat st {};
    ASSERT_EQ(::stat((srv.dir() + "/paste.txt").c_str(), &st), 0);
    // The mask can only be read by setting it, so it is set to 0 and put back at once.
    mode_t mask = ::umask(0);
    ::umask(mask);
    // With a mask of 022 a new file gets 0644, with 077 it gets 0600. This takes the server to run
    // under the same mask as the test.
    EXPECT_EQ(st.st_mode & 07777, 0644 & ~mask);

    // From here the file exists, and a save must keep its mode instead of applying the one for new
    // files.
    ASSERT_EQ(::chmod((srv.dir() + "/paste.txt").c_str(), 0600), 0);
    save(srv, "two");
    ASSERT_EQ(::stat((srv.dir() + "/paste.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600);
    EXPECT_EQ(view(srv), "two");
}

TEST(Paste, FailuresKeepTheOldText) {
    harness::Server srv;
    save(srv, "old");

    // A body cut short by the client going away.
    int fd = harness::connectTo(srv.port());
    ASSERT_GE(fd, 0);
    // Declares 1000 bytes but sends the 7 of "partial"; closing the sending side then ends the
    // body early.
    std::string req = "POST /paste?token=secret HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\npartial";
    ASSERT_GT(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), 0);
    ::shutdown(fd, SHUT_WR);
    char buf[512];
    // Reading until the server closes the connection makes sure it is done with the cut request
    // before the text is checked.
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
    EXPECT_EQ(view(srv), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(srv.dir()), fs::directory_iterator()), 1);

    // A storage directory that is gone.
    const std::string moved = srv.dir() + "-moved";
    // Moved away rather than deleted, so that the old text can be brought back and compared.
    fs::rename(srv.dir(), moved);
    auto r = save(srv, "new");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "paste failed\n");
    fs::rename(moved, srv.dir());
    EXPECT_EQ(view(srv), "old");
}

TEST(Paste, ASymbolicLinkNamedPasteIsReplacedNotWrittenThrough) {
    harness::Server srv;
    const std::string outside = harness::tempDir();
    harness::writeFile(outside + "/target", "untouched");
    fs::create_symlink(outside + "/target", srv.dir() + "/paste.txt");
    EXPECT_EQ(save(srv, "new").status, 303);
    EXPECT_EQ(harness::readFile(outside + "/target"), "untouched");
    // The save replaced the name itself: paste.txt is now a file of its own and the link's target
    // keeps its bytes.
    EXPECT_FALSE(fs::is_symlink(srv.dir() + "/paste.txt"));
    EXPECT_EQ(view(srv), "new");
    fs::remove_all(outside);
}

// A storage directory that takes no new file still lets a writable paste.txt be saved, in place.
// Root may write anything, so the server runs from a child that has given up root.
TEST(Paste, ReadOnlyDirectorySavesIntoAWritablePasteFile) {
    const struct {
        const char* name;
        bool exists;
        mode_t mode;
        int status;
        const char* text;  // paste.txt afterwards; nullptr when it must not exist
    } cases[] = {
        {"writable paste.txt", true, 0640, 303, "new text"},
        {"read-only paste.txt", true, 0440, 500, "old"},
        {"no paste.txt", false, 0, 500, nullptr},
    };
    pid_t pid = ::fork();
    if (pid == 0) {
        // The group goes first, since without root the process could no longer change it. Status 3
        // tells the parent to skip the test.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        int failures = 0;
        // The child must leave by _exit on every path, or it would go on running the parent's
        // remaining tests.
        try {
            for (const auto& c : cases) {
                // Started inside the child, so the server runs without root as well and the
                // permission bits apply to it.
                harness::Server srv;
                const std::string file = srv.dir() + "/paste.txt";
                if (c.exists) {
                    harness::writeFile(file, "old");
                    ::chmod(file.c_str(), c.mode);
                }
                ::chmod(srv.dir().c_str(), 0555);
                auto r = save(srv, "new text");
                struct stat st {};
                const bool exists = ::stat(file.c_str(), &st) == 0;
                // Checks the answer, whether the file exists, its text and unchanged mode, and
                // that nothing else is left in the directory.
                bool ok =
                    r.status == c.status && exists == (c.text != nullptr) &&
                    (!exists || (harness::readFile(file) == c.text && (st.st_mode & 07777) == c.mode)) &&
                    std::distance(fs::directory_iterator(srv.dir()), fs::directory_iterator()) == (exists ? 1 : 0);
                if (!ok) {
                    // A failed expectation in the child would not reach the parent, so failures
                    // are printed here and reported by the exit status.
                    std::fprintf(stderr, "%s: status %d\n", c.name, r.status);
                    ++failures;
                }
                ::chmod(srv.dir().c_str(), 0700);  // so that it can be removed
            }
        } catch (...) {
            ::_exit(2);
        }
        ::_exit(failures == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // False when a signal ended the child; its exit status would then mean nothing.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot give up root here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Paste, ViewsRacingWithSavesSeeWholeTexts) {
    harness::Server srv;
    // Each saved text is one letter repeated, so a mixed or cut text is easy to see.
    std::set<std::string> saved = {""};
    // Each text is 307200 bytes, well under the limit, yet long enough to need many reads and
    // writes. The set is filled before the threads start and only read after that.
    for (char c = 'a'; c < 'e'; ++c) saved.insert(std::string(300 * 1024, c));
    std::atomic<int> bad{0}, views{0};
    std::vector<std::thread> threads;
    for (char c = 'a'; c < 'e'; ++c)
        threads.emplace_back([&, c] {
            for (int i = 0; i < 15; ++i) save(srv, std::string(300 * 1024, c));
        });
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 30; ++i) {
                // The empty text is in the set because a view may come before the first save. A
                // cut or mixed text is not, and counts as bad.
                if (!saved.count(view(srv))) ++bad;
                ++views;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0) << "of " << views.load() << " views";
    // After 60 saves from four threads, one file remains.
    EXPECT_EQ(std::distance(fs::directory_iterator(srv.dir()), fs::directory_iterator()), 1);
}

}  // namespace
