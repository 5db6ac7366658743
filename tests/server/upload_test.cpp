// "/upload" against the running program: storing, refusals, the byte cap, and what stays
// behind when uploads race, fail or are cut off.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "harness.hpp"

namespace {

namespace fs = std::filesystem;
using Fields = std::vector<std::pair<std::string, std::string>>;

const std::string boundary = "XbOuNdArY42";

struct FormPart {
    std::string disposition;  // the Content-Disposition value
    std::string content;
    std::string extra;  // more header lines, each ending in CRLF
};

FormPart file(const std::string& name, const std::string& content, const std::string& field = "file") {
    return {"form-data; name=\"" + field + "\"; filename=\"" + name + "\"", content, ""};
}

std::string form(const std::vector<FormPart>& parts) {
    std::string body;
    for (const auto& p : parts)
        body += "--" + boundary + "\r\nContent-Disposition: " + p.disposition + "\r\n" + p.extra +
                "Content-Type: application/octet-stream\r\n\r\n" + p.content + "\r\n";
    return body + "--" + boundary + "--\r\n";
}

Fields formHeaders() {
    return {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
}

harness::Response upload(const harness::Server& srv, const std::string& body, const std::string& query = "") {
    return srv.request("POST", "/upload?token=" + srv.token() + query, formHeaders(), body);
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

void expectTooLarge(const harness::Response& r) {
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "upload too large\n");
}

TEST(Upload, StoresTheFilesOfFileInBodyOrder) {
    harness::Server srv;
    const std::string big = randomBytes(3 << 20, 1);
    std::vector<FormPart> parts = {
        file("x.bin", big),
        {"form-data; name=\"note\"", "a plain value", ""},
        file("other.txt", "not stored", "attachment"),
        file("dir/sub/x.bin", "second"),
        file("", "input left empty"),
        {"form-data; name=\"file\"; filename=\"q.txt\"", "caf=C3=A9 =3D=\r\nsoft",
         "Content-Transfer-Encoding: Quoted-Printable\r\n"},
        {"form-data; name=\"file\"; filename=\"plain.txt\"; filename*=UTF-8''%E2%82%AC.txt", "euro", ""},
        file("empty", ""),
        {"inline; name=\"file\"; filename=\"skipped\"", "x", ""},
    };
    auto r = upload(srv, form(parts));
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("Location"), "/?token=secret");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(entries(srv.dir()), (std::vector<std::string>{"empty", "q.txt", "x-1.bin", "x.bin", "\xE2\x82\xAC.txt"}));
    EXPECT_EQ(harness::readFile(srv.dir() + "/x.bin"), big);
    EXPECT_EQ(harness::readFile(srv.dir() + "/x-1.bin"), "second");
    EXPECT_EQ(harness::readFile(srv.dir() + "/q.txt"), "caf\xC3\xA9 =soft");
    EXPECT_EQ(harness::readFile(srv.dir() + "/empty"), "");

    // A form with no file chosen stores nothing and still goes home.
    r = upload(srv, form({file("", "")}));
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(entries(srv.dir()).size(), 5u);
}

TEST(Upload, CurlFormWithExpectContinue) {
    if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    harness::Server srv;
    const std::string a = srv.dir() + "-a.txt", b = srv.dir() + "-b.bin";
    harness::writeFile(a, "alpha\n");
    harness::writeFile(b, randomBytes(2 << 20, 2));
    std::string cmd = "curl -s -o /dev/null -w '%{http_code}' -F file=@" + a + " -F file=@" + b + " -F file=@" + a +
                      " 'http://" + srv.hostPort() + "/upload?token=secret' > " + srv.dir() + "-code";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(harness::readFile(srv.dir() + "-code"), "303");
    auto names = entries(srv.dir());
    const std::string sa = fs::path(a).filename(), sb = fs::path(b).filename();
    EXPECT_EQ(harness::readFile(srv.dir() + "/" + sa), "alpha\n");
    EXPECT_EQ(harness::readFile(srv.dir() + "/" + sb), harness::readFile(b));
    EXPECT_EQ(names.size(), 3u);
    fs::remove(a);
    fs::remove(b);
    fs::remove(srv.dir() + "-code");
}

TEST(Upload, RefusedRequestsStoreNothing) {
    harness::Server srv;
    const std::string ok = form({file("a.txt", "x")});
    std::string manyParts;
    for (int i = 0; i < 1001; ++i) manyParts += "--" + boundary + "\r\n\r\n\r\n";
    manyParts += "--" + boundary + "--\r\n";
    std::string manyParams;  // distinct names, about 0.9 MB
    for (int i = 0; i < 100000; ++i) manyParams += "; p" + std::to_string(i) + "=1";
    struct Case {
        const char* what;
        std::string method, query;
        Fields headers;
        std::string body;
        int status;
    };
    const std::vector<Case> cases = {
        {"no token", "POST", "", formHeaders(), ok, 403},
        {"wrong token", "POST", "?token=nope", formHeaders(), ok, 403},
        {"GET", "GET", "?token=secret", {}, "", 400},
        {"not multipart", "POST", "?token=secret", {{"Content-Type", "application/x-www-form-urlencoded"}}, "a=b", 400},
        {"no boundary", "POST", "?token=secret", {{"Content-Type", "multipart/form-data"}}, ok, 400},
        {"bad escape in the query", "POST", "?token=secret&x=%zz", formHeaders(), ok, 400},
        {"semicolon in the query", "POST", "?token=secret&a;b", formHeaders(), ok, 400},
        {"cut short", "POST", "?token=secret", formHeaders(), ok.substr(0, ok.size() - 12), 400},
        {"1001 parts", "POST", "?token=secret", formHeaders(), manyParts, 400},
        {"bad part header", "POST", "?token=secret", formHeaders(),
         "--" + boundary + "\r\nno colon\r\n\r\nx\r\n--" + boundary + "--\r\n", 400},
        {"a content type of 100,000 parameters",
         "POST",
         "?token=secret",
         {{"Content-Type", "multipart/form-data; boundary=" + boundary + manyParams}},
         ok,
         400},
        {"a disposition of 100,000 parameters", "POST", "?token=secret", formHeaders(),
         form({{"form-data; name=\"file\"; filename=\"p.txt\"" + manyParams, "x", ""}}), 400},
        {"a part header without a field name", "POST", "?token=secret", formHeaders(),
         "--" + boundary + "\r\n: form-data; name=\"file\"; filename=\"e.txt\"\r\n\r\nx\r\n--" + boundary + "--\r\n",
         400},
        {"bad quoted-printable", "POST", "?token=secret", formHeaders(),
         form({{"form-data; name=\"file\"; filename=\"q\"", "bad\x01",
                "Content-Transfer-Encoding: quoted-printable\r\n"}}),
         400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = srv.request(c.method, "/upload" + c.query, c.headers, c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.status == 403 ? "forbidden\n" : "upload too large\n");
        EXPECT_TRUE(entries(srv.dir()).empty());
    }
}

TEST(Upload, TheByteCapCountsTheBodyRead) {
    const std::string body = form({file("a.txt", "0123456789")});
    harness::Server srv({"-max-upload", std::to_string(body.size())});
    auto r = upload(srv, body);
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(entries(srv.dir()), std::vector<std::string>{"a.txt"});

    // One byte more, in the file's content: refused, connection closed, nothing stored.
    const std::string over = form({file("b.txt", "0123456789x")});
    r = upload(srv, over);
    expectTooLarge(r);
    EXPECT_EQ(r.header("Connection"), "close");

    // A chunked body is counted after decoding, whatever length it declares.
    std::string chunked;
    for (std::size_t at = 0; at < over.size(); at += 10) {
        auto piece = over.substr(at, 10);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        chunked += size + piece + "\r\n";
    }
    chunked += "0\r\n\r\n";
    Fields headers = formHeaders();
    headers.emplace_back("Transfer-Encoding", "chunked");
    r = srv.request("POST", "/upload?token=secret", headers, chunked);
    expectTooLarge(r);
    EXPECT_EQ(entries(srv.dir()), std::vector<std::string>{"a.txt"});

    for (const char* cap : {"0", "-5"}) {
        harness::Server none({"-max-upload", cap});
        expectTooLarge(upload(none, form({})));
        EXPECT_TRUE(entries(none.dir()).empty());
    }
}

TEST(Upload, ParallelUploadsOfOneNameStayApart) {
    harness::Server srv;
    constexpr int count = 50;
    std::vector<std::string> contents;
    for (int i = 0; i < count; ++i) contents.push_back(randomBytes(64 * 1024 + i * 997, 100 + i));
    std::vector<int> statuses(count);
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back([&, i] { statuses[i] = upload(srv, form({file("same.bin", contents[i])})).status; });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 303), count);

    std::hash<std::string> hash;
    std::multiset<std::size_t> sent, stored;
    for (const auto& c : contents) sent.insert(hash(c));
    auto names = entries(srv.dir());
    EXPECT_EQ(names.size(), static_cast<std::size_t>(count));
    for (const auto& n : names) stored.insert(hash(harness::readFile(srv.dir() + "/" + n)));
    EXPECT_EQ(stored, sent);
}

// Files beyond the process's descriptor budget share the request's spool: under a small descriptor
// limit a form of 150 files is stored whole.
TEST(Upload, ManyFilesUnderASmallDescriptorLimit) {
    const std::string dir = harness::tempDir();
    const int port = harness::freePort();
    std::vector<FormPart> parts;
    for (int i = 0; i < 150; ++i)
        parts.push_back(
            file(i % 10 == 0 ? "same.txt" : "f" + std::to_string(i) + ".txt", "content " + std::to_string(i)));
    const std::string body = form(parts);
    const std::string request =
        "POST /upload?token=t HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
        "Content-Type: multipart/form-data; boundary=" +
        boundary + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    harness::Response r;
    std::thread client([&] {
        harness::waitForPort(port);
        r = harness::parse(harness::exchange(port, request));
    });
    auto run =
        harness::run({"-listen", "127.0.0.1:" + std::to_string(port), "-dir", dir, "-token", "t"}, {}, "", 4000, 40);
    client.join();
    EXPECT_EQ(r.status, 303) << r.body << run.err;
    EXPECT_EQ(entries(dir).size(), parts.size());
    for (int i = 0; i < 150; ++i) {
        std::string name = i % 10 != 0 ? "f" + std::to_string(i) + ".txt"
                           : i == 0    ? "same.txt"
                                       : "same-" + std::to_string(i / 10) + ".txt";
        EXPECT_EQ(harness::readFile(dir + "/" + name), "content " + std::to_string(i)) << name;
    }
    fs::remove_all(dir);
}

// Naming the files of a form reads the storage directory once, not once per file, however many
// of them are named like a file already there; the names stay the first free numbers in body order.
TEST(Upload, ManyFilesOfATakenNameReadTheDirectoryOnce) {
    harness::Server srv;
    harness::writeFile(srv.dir() + "/a.txt", "there first");
    for (int i = 0; i < 200; ++i) harness::writeFile(srv.dir() + "/other" + std::to_string(i), "");
    harness::writeFile(srv.dir() + "/a-5.txt", "taken in the middle");
    std::vector<FormPart> parts;
    for (int i = 0; i < 998; ++i) parts.push_back(file("a.txt", std::to_string(i)));

    // A directory read shows as an access to the directory itself (an event without a name); the
    // creations between reads keep the kernel from folding repeated reads into one event.
    int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, srv.dir().c_str(), IN_ACCESS | IN_CREATE), 0);
    // Each of the 998 files is flushed before it is named: on a slow disk that takes a while.
    auto r = srv.request("POST", "/upload?token=" + srv.token(), formHeaders(), form(parts), 60000);
    int reads = 0;
    alignas(inotify_event) char buf[65536];
    for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
            EXPECT_FALSE(ev->mask & IN_Q_OVERFLOW);
            if ((ev->mask & IN_ACCESS) && ev->len == 0) ++reads;
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
    }
    ::close(watch);
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(harness::readFile(srv.dir() + "/a.txt"), "there first");
    EXPECT_EQ(harness::readFile(srv.dir() + "/a-5.txt"), "taken in the middle");
    for (int n = 1, i = 0; n <= 999; ++n) {
        if (n == 5) continue;
        EXPECT_EQ(harness::readFile(srv.dir() + "/a-" + std::to_string(n) + ".txt"), std::to_string(i++)) << n;
    }
}

// Sends a header and part of a large body, then lets go (closing, or stalling until the server
// stops waiting for the rest); the server must store nothing and go on serving.
void cutUploadShort(bool stall) {
    harness::Server srv;
    const std::string body = form({file("big.bin", randomBytes(8 << 20, 3))});
    int fd = harness::connectTo(srv.port());
    ASSERT_GE(fd, 0);
    std::string head = "POST /upload?token=secret HTTP/1.1\r\nHost: " + srv.hostPort() +
                       "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    std::string sent = head + body.substr(0, 2 << 20);
    ASSERT_EQ(::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
    std::string answer;
    if (stall) {
        // Nothing more is sent: once no byte has come for the body's stall limit, the request ends.
        char buf[4096];
        for (int i = 0; i < 100; ++i) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            answer.append(buf, static_cast<std::size_t>(n));
        }
        // The stall is answered with the 400, and the connection ends.
        expectTooLarge(harness::parse(answer));
    } else {
        linger lg{1, 0};  // a reset, as when the client is killed
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(entries(srv.dir()).empty());
    EXPECT_EQ(upload(srv, form({file("after.txt", "ok")})).status, 303);
    EXPECT_EQ(entries(srv.dir()), std::vector<std::string>{"after.txt"});
}

TEST(Upload, AClientGoneMidBodyLeavesNothing) {
    cutUploadShort(false);
}
TEST(Upload, TheReadTimeOutLeavesNothing) {
    cutUploadShort(true);
}

// A phone whose screen locks stops sending for a while in the middle of an upload: once its
// token has passed, a body may be silent for up to a minute, so a pause of 30 s loses nothing.
TEST(Upload, APauseOfHalfAMinuteMidBodyKeepsTheUpload) {
    harness::Server srv;
    const std::string content = randomBytes(4 << 20, 5);
    const std::string body = form({file("phone.bin", content)});
    int fd = harness::connectTo(srv.port());
    ASSERT_GE(fd, 0);
    const std::string head = "POST /upload?token=secret HTTP/1.1\r\nHost: " + srv.hostPort() +
                             "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    EXPECT_TRUE(harness::sendAll(fd, head + body.substr(0, 1 << 20)));
    std::this_thread::sleep_for(std::chrono::seconds(30));
    EXPECT_TRUE(harness::sendAll(fd, body.substr(1 << 20)));
    timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    EXPECT_EQ(harness::parse(answer).status, 303) << answer;
    EXPECT_EQ(entries(srv.dir()), std::vector<std::string>{"phone.bin"});
    EXPECT_TRUE(harness::readFile(srv.dir() + "/phone.bin") == content);
}

TEST(Upload, FailedStoresAnswer500AndLeaveNoPartialFile) {
    {
        harness::Server srv;
        fs::remove_all(srv.dir());
        auto r = upload(srv, form({file("a.txt", "x")}));
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, "upload failed\n");
        EXPECT_FALSE(fs::exists(srv.dir()));
        fs::create_directory(srv.dir());
    }
    {
        // A name holding NUL is one no file system takes: refused, not stored under its first part,
        // and known before any name is made, so the form stores none of its files.
        harness::Server srv;
        auto r = upload(srv, form({file("before.txt", "x"),
                                   {"form-data; name=\"file\"; filename*=UTF-8''nul%00tail.txt", "n", ""},
                                   file("after.txt", "y")}));
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, "upload failed\n");
        EXPECT_TRUE(entries(srv.dir()).empty());
    }
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    harness::Server srv;
    if (::mount("tmpfs", srv.dir().c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    // The file that does not fit is known to have failed before any name is made: the form stores
    // none of its files, not even the small one before it, and may be sent again.
    auto r = upload(srv, form({file("small.txt", "fits"), file("big.bin", randomBytes(3 << 20, 4)),
                               file("never.txt", "after the failure")}));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "upload failed\n");
    EXPECT_TRUE(entries(srv.dir()).empty());
    // The space is given back, and the server goes on.
    EXPECT_EQ(upload(srv, form({file("next.txt", randomBytes(512 * 1024, 5))})).status, 303);
    EXPECT_EQ(entries(srv.dir()), std::vector<std::string>{"next.txt"});
    EXPECT_EQ(::umount2(srv.dir().c_str(), MNT_DETACH), 0);
}

}  // namespace
