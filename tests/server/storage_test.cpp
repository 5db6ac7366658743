// Storage against the running program: file systems without unnamed files (simulated, and a vfat
// image where the machine allows), kills in the middle of a save, many-file forms under a small
// descriptor limit, the refusal when no descriptor is left, a failed directory flush, and the
// event loop kept free.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <thread>

#include "harness.hpp"

namespace {

namespace fs = std::filesystem;

const std::string boundary = "StOrAgEbOuNdArY";

std::string part(const std::string& name, const std::string& content) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name + "\"\r\n\r\n" +
           content + "\r\n";
}

std::string formEnd() {
    return "--" + boundary + "--\r\n";
}

std::string uploadHead(const std::string& token, std::size_t length) {
    return "POST /upload?token=" + token + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
           "Content-Type: multipart/form-data; boundary=" + boundary + "\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

bool isTemporary(const std::string& name) {
    return name.starts_with(".dropwell-tmp-");
}

std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// The peak resident memory of a process, in KiB.
long peakKiB(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
    return -1;
}

// Servers started in its scope find no unnamed files, as on vfat or many FUSE mounts.
class NoUnnamedFiles {
public:
    NoUnnamedFiles() { ::setenv("DROPWELL_NO_UNNAMED_FILES", "1", 1); }
    ~NoUnnamedFiles() { ::unsetenv("DROPWELL_NO_UNNAMED_FILES"); }
};

// What the page and the /files/ listing show hold no temporary name.
void expectNothingTemporaryListed(const harness::Server& srv) {
    EXPECT_EQ(srv.get("/").body.find(".dropwell-tmp-"), std::string::npos);
    EXPECT_EQ(srv.get("/files/").body.find(".dropwell-tmp-"), std::string::npos);
}

// Concurrent uploads wait in temporary files, not in memory; each is stored whole, no temporary
// is left, and while they are in flight nothing temporary is listed.
TEST(NoUnnamedFileSystem, UploadsAndPastesStayOnDiskAndUnlisted) {
    NoUnnamedFiles off;
    harness::Server srv({"-max-upload", std::to_string(80 << 20)});
    constexpr int uploads = 3;
    const std::size_t size = 60 << 20;
    std::vector<std::string> contents;
    for (int i = 0; i < uploads; ++i) contents.push_back(randomBytes(size, 10 + i));
    std::vector<int> fds;
    for (int i = 0; i < uploads; ++i) {
        std::string body = part("big" + std::to_string(i) + ".bin", contents[i]) + formEnd();
        int fd = harness::connectTo(srv.port());
        ASSERT_GE(fd, 0);
        // All but the last 1 KiB: the contents are in the server's hands, not yet stored.
        ASSERT_TRUE(harness::sendAll(fd, uploadHead("secret", body.size()) + body.substr(0, body.size() - 1024)));
        fds.push_back(fd);
        contents[i] = body.substr(body.size() - 1024);  // what is left to send
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto during = entries(srv.dir());
    EXPECT_EQ(std::count_if(during.begin(), during.end(), isTemporary), uploads);
    expectNothingTemporaryListed(srv);
    for (int i = 0; i < uploads; ++i) {
        ASSERT_TRUE(harness::sendAll(fds[i], contents[i]));
        std::string answer;
        char buf[4096];
        for (ssize_t n; (n = ::recv(fds[i], buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
        EXPECT_EQ(harness::parse(answer).status, 303);
        ::close(fds[i]);
    }
    EXPECT_EQ(entries(srv.dir()), (std::vector<std::string>{"big0.bin", "big1.bin", "big2.bin"}));
    for (int i = 0; i < uploads; ++i)
        EXPECT_EQ(harness::readFile(srv.dir() + "/big" + std::to_string(i) + ".bin"), randomBytes(size, 10 + i));
        // 180 MiB went through; what the server holds stays far below it (the sanitizers' own
        // bookkeeping aside).
#ifndef DROPWELL_SANITIZED
    EXPECT_LT(peakKiB(srv.pid()), 48 * 1024);
#endif

    // A paste too moves into place whole, and leaves no temporary.
    auto r = srv.request("POST", "/paste?token=secret", {}, "pasted");
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(srv.get("/paste").body, "pasted");
    EXPECT_EQ(entries(srv.dir()).size(), 4u);
}

// A server killed in the middle of an upload and of a paste leaves nothing partial under a final
// name; the temporaries it leaves are never listed, and the next start removes them.
TEST(NoUnnamedFileSystem, AKillMidSaveLeavesNothingPartial) {
    NoUnnamedFiles off;
    auto srv = std::make_unique<harness::Server>();
    const std::string dir = srv->dir();
    EXPECT_EQ(srv->request("POST", "/paste?token=secret", {}, "old text").status, 303);

    const std::string body = part("photo.jpg", randomBytes(8 << 20, 7)) + formEnd();
    int up = harness::connectTo(srv->port());
    ASSERT_TRUE(harness::sendAll(up, uploadHead("secret", body.size()) + body.substr(0, 4 << 20)));
    int paste = harness::connectTo(srv->port());
    ASSERT_TRUE(harness::sendAll(
        paste,
        "POST /paste?token=secret HTTP/1.1\r\nHost: x\r\nContent-Length: 500000\r\n\r\n" + std::string(300000, 'n')));
    // Both bodies are being received once both temporaries are there; a loaded machine may take
    // a while to get that far.
    auto during = entries(dir);
    for (int i = 0; i < 250 && std::count_if(during.begin(), during.end(), isTemporary) < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        during = entries(dir);
    }
    EXPECT_EQ(std::count_if(during.begin(), during.end(), isTemporary), 2);
    expectNothingTemporaryListed(*srv);

    ::kill(srv->pid(), SIGKILL);
    // Gone only once reaped: a thread in the middle of a write holds the process, and with it
    // the temporaries' locks, until that write returns.
    srv->waitExit(10000);
    ::close(up);
    ::close(paste);
    auto left = entries(dir);
    EXPECT_EQ(std::count_if(left.begin(), left.end(), isTemporary), 2);
    EXPECT_EQ(std::count(left.begin(), left.end(), "photo.jpg"), 0);
    EXPECT_EQ(harness::readFile(dir + "/paste.txt"), "old text");

    // Restarted on the same directory: the leftovers are gone, the rest is as it was.
    harness::writeFile(dir + "/.dropwell-tmp-not-ours", "kept");
    harness::Server again({"-dir", dir});
    EXPECT_EQ(entries(dir), (std::vector<std::string>{".dropwell-tmp-not-ours", "paste.txt"}));
    EXPECT_EQ(again.get("/paste").body, "old text");
}

// A temporary being written is answered as absent, under every method, as a name that does not
// exist is. A second server started on the same directory meanwhile (two ports, or a restart
// while the old process finishes) removes a leftover but not the first one's temporary: the
// upload in flight is stored whole.
TEST(NoUnnamedFileSystem, ALiveTemporaryIsNeitherServedNorRemoved) {
    NoUnnamedFiles off;
    harness::Server srv;
    const std::string content = randomBytes(200000, 9);
    const std::string body = part("photo.jpg", content) + formEnd();
    int up = harness::connectTo(srv.port());
    ASSERT_GE(up, 0);
    ASSERT_TRUE(harness::sendAll(up, uploadHead("secret", body.size()) + body.substr(0, 100000)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto during = entries(srv.dir());
    ASSERT_EQ(during.size(), 1u);
    const std::string temporary = during[0];
    ASSERT_TRUE(isTemporary(temporary));
    for (const char* method : {"GET", "HEAD", "POST", "PUT", "DELETE"}) {
        SCOPED_TRACE(method);
        auto absent = srv.request(method, "/files/.dropwell-tmp-0123456789abcdef?token=secret");
        auto r = srv.request(method, "/files/" + temporary + "?token=secret", {{"Range", "bytes=0-9"}});
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, absent.body);
    }

    const std::string leftover = ".dropwell-tmp-00000000000000aa";
    harness::writeFile(srv.dir() + "/" + leftover, "left by a killed process");
    {
        harness::Server second({"-dir", srv.dir()});
        EXPECT_EQ(entries(srv.dir()), (std::vector<std::string>{temporary}));
    }
    ASSERT_TRUE(harness::sendAll(up, body.substr(100000)));
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::recv(up, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(up);
    EXPECT_EQ(harness::parse(answer).status, 303);
    EXPECT_EQ(entries(srv.dir()), (std::vector<std::string>{"photo.jpg"}));
    EXPECT_EQ(harness::readFile(srv.dir() + "/photo.jpg"), content);
}

// A vfat file system has neither unnamed files nor hard links; where the machine lets a test
// mount one, uploads and pastes are stored there too.
TEST(NoUnnamedFileSystem, OnAVfatImage) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    if (std::system("command -v mkfs.vfat >/dev/null 2>&1") != 0) GTEST_SKIP() << "mkfs.vfat is not installed";
    const std::string image = harness::tempDir();
    const std::string mountPoint = image + "/mnt";
    fs::create_directory(mountPoint);
    const std::string make = "truncate -s 64M " + image + "/fs.img && mkfs.vfat " + image + "/fs.img >/dev/null 2>&1";
    const std::string mount = "mount -o loop " + image + "/fs.img " + mountPoint + " 2>/dev/null";
    if (std::system(make.c_str()) != 0 || std::system(mount.c_str()) != 0) {
        fs::remove_all(image);
        GTEST_SKIP() << "cannot mount a vfat image here";
    }
    {
        harness::Server srv({"-dir", mountPoint});
        const std::string big = randomBytes(5 << 20, 3);
        std::string body = part("a.bin", big) + part("a.bin", "second") + part("b.txt", "bee") + formEnd();
        auto r = srv.request("POST", "/upload?token=secret",
                             {{"Content-Type", "multipart/form-data; boundary=" + boundary}}, body);
        EXPECT_EQ(r.status, 303);
        EXPECT_EQ(srv.request("POST", "/paste?token=secret", {}, "one").status, 303);
        EXPECT_EQ(srv.request("POST", "/paste?token=secret", {}, "two").status, 303);
        EXPECT_EQ(entries(mountPoint), (std::vector<std::string>{"a-1.bin", "a.bin", "b.txt", "paste.txt"}));
        EXPECT_EQ(harness::readFile(mountPoint + "/a.bin"), big);
        EXPECT_EQ(harness::readFile(mountPoint + "/a-1.bin"), "second");
        EXPECT_EQ(harness::readFile(mountPoint + "/paste.txt"), "two");
    }
    ::umount2(mountPoint.c_str(), MNT_DETACH);
    fs::remove_all(image);
}

// Three forms of 1,000 files at once under a limit of 1,024 descriptors (beyond the server's own):
// the descriptor budget leaves room for all three, and every file is stored.
TEST(DescriptorBudget, ThreeLargeFormsUnderASmallLimit) {
    const std::string dir = harness::tempDir();
    const int port = harness::freePort();
    constexpr int forms = 3, files = 1000;
    std::vector<std::string> bodies(forms);
    for (int f = 0; f < forms; ++f) {
        for (int i = 0; i < files; ++i)
            bodies[f] += part("f" + std::to_string(f) + "-" + std::to_string(i) + ".txt", std::to_string(i));
        bodies[f] += formEnd();
    }
    std::vector<int> statuses(forms);
    std::thread clients([&] {
        harness::waitForPort(port);
        std::vector<std::thread> each;
        for (int f = 0; f < forms; ++f)
            each.emplace_back([&, f] {
                statuses[f] =
                    harness::parse(harness::exchange(port, uploadHead("t", bodies[f].size()) + bodies[f], 20000))
                        .status;
            });
        for (auto& t : each) t.join();
    });
    harness::run({"-listen", "127.0.0.1:" + std::to_string(port), "-dir", dir, "-token", "t"}, {}, "", 8000, 1024);
    clients.join();
    EXPECT_EQ(statuses, std::vector<int>(forms, 303));
    EXPECT_EQ(entries(dir).size(), static_cast<std::size_t>(forms * files));
    EXPECT_EQ(harness::readFile(dir + "/f2-999.txt"), "999");
    fs::remove_all(dir);
}

// Many forms of many files at once under a small descriptor limit: whatever each is answered, it
// stored all of its files (303) or none (503 or 500), never a part that a client sending it again
// would store twice.
TEST(DescriptorBudget, EachFormStoresAllOrNothing) {
#ifdef DROPWELL_SANITIZED
    // With every descriptor taken, UndefinedBehaviorSanitizer cannot read the process's memory to
    // check a type, and ends the server on a fault that is none.
    GTEST_SKIP() << "the sanitizers need file descriptors of their own";
#endif
    const std::string dir = harness::tempDir();
    const int port = harness::freePort();
    constexpr int forms = 150, files = 100;
    std::vector<int> statuses(forms);
    std::thread clients([&] {
        harness::waitForPort(port);
        std::vector<std::thread> each;
        for (int f = 0; f < forms; ++f)
            each.emplace_back([&, f] {
                std::string body;
                for (int i = 0; i < files; ++i)
                    body += part("c" + std::to_string(f) + "-" + std::to_string(i) + ".txt", std::string(2000, 'x'));
                body += formEnd();
                statuses[f] =
                    harness::parse(harness::exchange(port, uploadHead("t", body.size()) + body, 20000)).status;
            });
        for (auto& t : each) t.join();
    });
    harness::run({"-listen", "127.0.0.1:" + std::to_string(port), "-dir", dir, "-token", "t"}, {}, "", 10000, 256);
    clients.join();
    std::vector<int> stored(forms);
    for (const auto& name : entries(dir)) ++stored[std::stoi(name.substr(1, name.find('-') - 1))];
    for (int f = 0; f < forms; ++f) {
        if (statuses[f] == 303)
            EXPECT_EQ(stored[f], files) << "form " << f;
        else
            EXPECT_EQ(stored[f], 0) << "form " << f << " answered " << statuses[f];
    }
    fs::remove_all(dir);
}

// Starts the server on dir and fills its descriptors with idle connections, each answered once,
// until one is no longer accepted; then frees `freed` of them, the first taken by the connection
// that sends `request`, and gives that request's answer.
harness::Response answerWhenFull(const std::string& dir, int freed, const std::string& request) {
    const int port = harness::freePort();
    harness::Response answer;
    std::thread client([&] {
        harness::waitForPort(port);
        std::vector<int> idle;
        const std::string ask = "GET /qr.png?token=t HTTP/1.1\r\nHost: x\r\n\r\n";
        char buf[65536];
        for (int i = 0; i < 200; ++i) {
            int fd = harness::connectTo(port);
            if (fd < 0 || !harness::sendAll(fd, ask)) break;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 500) <= 0) {
                // Not accepted: freeing one descriptor lets it in, and it takes that one.
                ::close(idle.back());
                idle.back() = fd;
                break;
            }
            while (::poll(&p, 1, 5) > 0 && ::recv(fd, buf, sizeof buf, 0) > 0) {
            }
            idle.push_back(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (int i = 0; i < freed; ++i) {
            ::close(idle.front());
            idle.erase(idle.begin());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        answer = harness::parse(harness::exchange(port, request, 3000));
        for (int fd : idle) ::close(fd);
    });
    // Time enough for the connections to fill the descriptors on a busy machine.
    harness::run({"-listen", "127.0.0.1:" + std::to_string(port), "-dir", dir, "-token", "t"}, {}, "", 8000, 48);
    client.join();
    return answer;
}

// When connections hold every descriptor but the few freed for the upload, the upload stores
// nothing and is refused with 503, to be tried again: with one freed (its connection's), before
// its body is read; with three freed (its connection's, the spool's and its second file's own),
// when its files are to be named and what naming needs cannot be had.
TEST(DescriptorBudget, NoDescriptorLeftIsRefusedWith503) {
#ifdef DROPWELL_SANITIZED
    // With no descriptor left, UndefinedBehaviorSanitizer cannot read the process's memory map
    // to check a type, and reports every such check as a fault.
    GTEST_SKIP() << "the sanitizers need file descriptors of their own";
#endif
    const struct {
        int freed;
        std::string body;
    } cases[] = {{1, part("a.txt", "x") + formEnd()},
                 {3, part("a.txt", "x") + part("b.txt", "y") + part("c.txt", "z") + formEnd()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.freed);
        const std::string dir = harness::tempDir();
        harness::Response refused = answerWhenFull(dir, c.freed, uploadHead("t", c.body.size()) + c.body);
        std::vector<std::string> stored = entries(dir);
        EXPECT_EQ(refused.status, 503);
        EXPECT_EQ(refused.body, "server busy\n");
        EXPECT_TRUE(stored.empty());
        fs::remove_all(dir);
    }
}

// With no descriptor left to open a stored file or read the directory, a download and the page
// are answered 503 too, not as a file that is not there or an empty list.
TEST(DescriptorBudget, NoDescriptorLeftToReadIsAnswered503) {
#ifdef DROPWELL_SANITIZED
    GTEST_SKIP() << "the sanitizers need file descriptors of their own";
#endif
    for (const char* target : {"/files/a.txt?token=t", "/?token=t"}) {
        SCOPED_TRACE(target);
        const std::string dir = harness::tempDir();
        harness::writeFile(dir + "/a.txt", "stored");
        auto r =
            answerWhenFull(dir, 1, std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(r.body, "server busy\n");
        fs::remove_all(dir);
    }
}

// Environment variables set for the servers started in its scope, as they were before at its end.
class ScopedEnv {
public:
    explicit ScopedEnv(std::vector<std::pair<std::string, std::string>> values) {
        for (auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            before_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    ~ScopedEnv() {
        for (auto& [name, old] : before_) old ? ::setenv(name.c_str(), old->c_str(), 1) : ::unsetenv(name.c_str());
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> before_;
};

// A directory flush that fails, whatever its error (EROFS is what ext4 gives once its journal
// aborted), is a failure, and leaves nothing new in sight: the form's files are not listed or
// served, and the paste shows its old text.
TEST(FailedStore, AFailedDirectoryFlushLeavesNothingNew) {
    for (int error : {EROFS, EIO}) {
        SCOPED_TRACE(error);
        ScopedEnv failing({{"LD_PRELOAD", DROPWELL_FSYNC_SHIM},
                           {"DROPWELL_FAIL_DIRECTORY_FSYNC", std::to_string(error)},
                           // The shim comes before the sanitizers' runtime in the list of libraries.
                           {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
        harness::Server srv;
        harness::writeFile(srv.dir() + "/paste.txt", "old text");
        const std::string form = part("a.txt", "alpha") + part("b.txt", "beta") + formEnd();
        auto r = srv.request("POST", "/upload?token=secret",
                             {{"Content-Type", "multipart/form-data; boundary=" + boundary}}, form);
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(srv.get("/files/a.txt").status, 404);
        EXPECT_EQ(srv.get("/files/").body.find("b.txt"), std::string::npos);
        EXPECT_EQ(srv.request("POST", "/paste?token=secret", {}, "new text").status, 500);
        EXPECT_EQ(srv.get("/paste").body, "old text");
        EXPECT_EQ(entries(srv.dir()), std::vector<std::string>{"paste.txt"});
    }
}

// While a form of many files is being stored, another connection's request is answered first:
// storing does not hold the event loop. Order, not time.
TEST(StoringOffTheLoop, AnotherRequestIsAnsweredBeforeTheForm) {
    harness::Server srv({"-max-upload", std::to_string(400 << 20)});
    std::string body;
    for (int i = 0; i < 200; ++i) body += part("photo" + std::to_string(i) + ".jpg", randomBytes(1 << 20, i));
    body += formEnd();
    int form = harness::connectTo(srv.port());
    ASSERT_GE(form, 0);
    ASSERT_TRUE(harness::sendAll(form, uploadHead("secret", body.size()) + body));
    // Connections are dealt to the loops in turn: with these, some share the form's loop.
    std::vector<int> others;
    for (int i = 0; i < 16; ++i) {
        int fd = harness::connectTo(srv.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(harness::sendAll(fd, "GET /paste?token=secret HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
        others.push_back(fd);
    }
    for (int fd : others) {
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 10000), 1);
        pollfd f{form, POLLIN, 0};
        EXPECT_EQ(::poll(&f, 1, 0), 0) << "the form was answered before another request";
        ::close(fd);
    }
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::recv(form, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(form);
    EXPECT_EQ(harness::parse(answer).status, 303);
    EXPECT_EQ(entries(srv.dir()).size(), 200u);
}

}  // namespace
