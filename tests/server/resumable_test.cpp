// "/resumable/" against the running program: each answer of the protocol, the token, a cut body,
// two writers at once, a restart in the middle, finishing by the form's naming, and the hidden
// store of partial uploads never listed nor served.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <regex>
#include <thread>

#include "harness.hpp"

namespace {

namespace fs = std::filesystem;
using Fields = std::vector<std::pair<std::string, std::string>>;

const std::string partialDir = ".dropwell-partial";

std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

Fields tus(const harness::Server& srv, Fields more = {}) {
    Fields fields{{"X-Token", srv.token()}, {"Tus-Resumable", "1.0.0"}};
    fields.insert(fields.end(), more.begin(), more.end());
    return fields;
}

// Creates an upload: its path ("/resumable/<id>").
std::string create(const harness::Server& srv, std::size_t length, const std::string& metadata = "") {
    Fields more{{"Upload-Length", std::to_string(length)}};
    if (!metadata.empty()) more.emplace_back("Upload-Metadata", metadata);
    auto res = srv.request("POST", "/resumable/", tus(srv, more));
    EXPECT_EQ(res.status, 201) << res.raw;
    return res.header("Location").value_or("");
}

harness::Response patch(const harness::Server& srv, const std::string& path, std::size_t offset,
                        const std::string& body, Fields more = {}) {
    Fields fields =
        tus(srv, {{"Upload-Offset", std::to_string(offset)}, {"Content-Type", "application/offset+octet-stream"}});
    fields.insert(fields.end(), more.begin(), more.end());
    if (body.empty()) fields.emplace_back("Content-Length", "0");
    return srv.request("PATCH", path, fields, body);
}

harness::Response head(const harness::Server& srv, const std::string& path) {
    return srv.request("HEAD", path, tus(srv));
}

// Opens a PATCH whose body declares `length` bytes and sends the first `sent` of `bytes`: the
// connection, still open.
int startPatch(const harness::Server& srv, const std::string& path, std::size_t offset, const std::string& bytes,
               std::size_t sent) {
    int fd = harness::connectTo(srv.port());
    std::string req = "PATCH " + path + " HTTP/1.1\r\nHost: x\r\nX-Token: " + srv.token() +
                      "\r\nTus-Resumable: 1.0.0\r\nContent-Type: application/offset+octet-stream\r\n" +
                      "Upload-Offset: " + std::to_string(offset) +
                      "\r\nContent-Length: " + std::to_string(bytes.size()) + "\r\n\r\n";
    harness::sendAll(fd, req + bytes.substr(0, sent));
    return fd;
}

TEST(Resumable, OptionsTellsVersionExtensionsAndCap) {
    harness::Server srv({"-max-upload", "12345"});
    auto res = srv.request("OPTIONS", "/resumable/", {{"X-Token", srv.token()}});
    EXPECT_EQ(res.status, 204);
    EXPECT_EQ(res.header("Tus-Version"), "1.0.0");
    EXPECT_EQ(res.header("Tus-Max-Size"), "12345");
    const std::string extensions = res.header("Tus-Extension").value_or("");
    for (const char* e : {"creation", "creation-with-upload", "termination", "expiration"})
        EXPECT_NE(extensions.find(e), std::string::npos) << e;
}

TEST(Resumable, UploadInPiecesThenStoredUnderItsName) {
    harness::Server srv;
    const std::string data = randomBytes(100000, 1);
    // "filename" is "clip.mp4", base64.
    const std::string path = create(srv, data.size(), "filename Y2xpcC5tcDQ=");
    ASSERT_TRUE(std::regex_match(path, std::regex("/resumable/[0-9a-f]{32}"))) << path;

    auto state = head(srv, path);
    EXPECT_EQ(state.status, 200);
    EXPECT_EQ(state.header("Upload-Offset"), "0");
    EXPECT_EQ(state.header("Upload-Length"), "100000");
    EXPECT_EQ(state.header("Upload-Metadata"), "filename Y2xpcC5tcDQ=");
    EXPECT_EQ(state.header("Cache-Control"), "no-store");
    EXPECT_EQ(state.header("Tus-Resumable"), "1.0.0");
    EXPECT_TRUE(state.header("Upload-Expires"));

    auto first = patch(srv, path, 0, data.substr(0, 40000));
    EXPECT_EQ(first.status, 204) << first.raw;
    EXPECT_EQ(first.header("Upload-Offset"), "40000");
    EXPECT_TRUE(first.header("Upload-Expires"));
    EXPECT_FALSE(fs::exists(srv.dir() + "/clip.mp4"));
    EXPECT_EQ(head(srv, path).header("Upload-Offset"), "40000");

    auto last = patch(srv, path, 40000, data.substr(40000));
    EXPECT_EQ(last.status, 204) << last.raw;
    EXPECT_EQ(last.header("Upload-Offset"), "100000");
    EXPECT_EQ(last.header("Content-Location"), "/files/clip.mp4");
    EXPECT_TRUE(harness::readFile(srv.dir() + "/clip.mp4") == data) << "stored bytes differ";

    // A client whose last answer was lost asks again: the address tells the upload whole, and a
    // PATCH at its end is taken as done. Nothing is stored twice.
    auto done = head(srv, path);
    EXPECT_EQ(done.status, 200);
    EXPECT_EQ(done.header("Upload-Offset"), "100000");
    EXPECT_EQ(done.header("Upload-Length"), "100000");
    EXPECT_EQ(done.header("Upload-Metadata"), "filename Y2xpcC5tcDQ=");
    EXPECT_EQ(done.header("Content-Location"), "/files/clip.mp4");
    auto again = patch(srv, path, 100000, "");
    EXPECT_EQ(again.status, 204) << again.raw;
    EXPECT_EQ(again.header("Upload-Offset"), "100000");
    auto stale = patch(srv, path, 40000, data.substr(40000));
    EXPECT_EQ(stale.status, 409);
    EXPECT_EQ(stale.header("Upload-Offset"), "100000");
    // Terminating it forgets the address, never the stored file.
    EXPECT_EQ(srv.request("DELETE", path, tus(srv)).status, 204);
    EXPECT_EQ(head(srv, path).status, 404);
    EXPECT_TRUE(harness::readFile(srv.dir() + "/clip.mp4") == data) << "stored bytes differ";
    EXPECT_FALSE(fs::exists(srv.dir() + "/clip-1.mp4"));
}

TEST(Resumable, CreationWithUploadAndEmptyUploadsStoreAtOnce) {
    harness::Server srv;
    // "filename" is "a.txt" for both: the second is numbered.
    auto whole = srv.request("POST", "/resumable/",
                             tus(srv, {{"Upload-Length", "5"},
                                       {"Upload-Metadata", "filename YS50eHQ="},
                                       {"Content-Type", "application/offset+octet-stream"}}),
                             "hello");
    EXPECT_EQ(whole.status, 201) << whole.raw;
    EXPECT_EQ(whole.header("Upload-Offset"), "5");
    EXPECT_EQ(whole.header("Content-Location"), "/files/a.txt");
    EXPECT_EQ(harness::readFile(srv.dir() + "/a.txt"), "hello");

    auto empty = srv.request("POST", "/resumable/",
                             tus(srv, {{"Upload-Length", "0"}, {"Upload-Metadata", "filename YS50eHQ="}}));
    EXPECT_EQ(empty.status, 201) << empty.raw;
    EXPECT_EQ(empty.header("Content-Location"), "/files/a-1.txt");
    EXPECT_TRUE(fs::exists(srv.dir() + "/a-1.txt"));
    EXPECT_EQ(fs::file_size(srv.dir() + "/a-1.txt"), 0u);

    // A first piece that is not all of it.
    auto part =
        srv.request("POST", "/resumable/",
                    tus(srv, {{"Upload-Length", "10"}, {"Content-Type", "application/offset+octet-stream"}}), "abc");
    EXPECT_EQ(part.status, 201);
    EXPECT_EQ(part.header("Upload-Offset"), "3");
    EXPECT_EQ(head(srv, part.header("Location").value_or("")).header("Upload-Offset"), "3");
}

TEST(Resumable, RefusalsOfProtocolAndLength) {
    harness::Server srv({"-max-upload", "1000"});
    const std::string path = create(srv, 10);
    const std::string octets = "application/offset+octet-stream";
    struct Case {
        const char* what;
        std::string method, target;
        Fields fields;
        std::string body;
        int status;
    };
    const std::vector<Case> cases = {
        {"wrong offset", "PATCH", path, tus(srv, {{"Upload-Offset", "3"}, {"Content-Type", octets}}), "abc", 409},
        {"wrong type", "PATCH", path, tus(srv, {{"Upload-Offset", "0"}, {"Content-Type", "text/plain"}}), "abc", 415},
        {"no offset", "PATCH", path, tus(srv, {{"Content-Type", octets}}), "abc", 400},
        {"past the length", "PATCH", path, tus(srv, {{"Upload-Offset", "0"}, {"Content-Type", octets}}),
         std::string(11, 'x'), 413},
        {"no version",
         "PATCH",
         path,
         {{"X-Token", srv.token()}, {"Upload-Offset", "0"}, {"Content-Type", octets}},
         "abc",
         412},
        {"other version", "HEAD", path, {{"X-Token", srv.token()}, {"Tus-Resumable", "0.2.2"}}, "", 412},
        {"over the cap", "POST", "/resumable/", tus(srv, {{"Upload-Length", "1001"}}), "", 413},
        {"no length", "POST", "/resumable/", tus(srv), "", 400},
        {"bad metadata", "POST", "/resumable/", tus(srv, {{"Upload-Length", "1"}, {"Upload-Metadata", "k !"}}), "",
         400},
        {"metadata too long", "POST", "/resumable/",
         tus(srv, {{"Upload-Length", "1"}, {"Upload-Metadata", "k " + std::string(12000, 'A')}}), "", 400},
        {"body of another type", "POST", "/resumable/",
         tus(srv, {{"Upload-Length", "3"}, {"Content-Type", "text/plain"}}), "abc", 415},
        {"a name no file can have", "POST", "/resumable/",
         tus(srv, {{"Upload-Length", "3"}, {"Upload-Metadata", "filename YQBi"}, {"Content-Type", octets}}), "abc",
         400},
        {"an empty key", "POST", "/resumable/",
         tus(srv, {{"Upload-Length", "1"}, {"Upload-Metadata", "filename YQ==,,b Yg=="}}), "", 400},
        {"a GET named a POST", "GET", "/resumable/",
         tus(srv, {{"Upload-Length", "1"}, {"X-HTTP-Method-Override", "POST"}}), "", 405},
        {"unknown upload", "HEAD", "/resumable/0123456789abcdef0123456789abcdef", tus(srv), "", 404},
        {"not an upload", "HEAD", "/resumable/nothing", tus(srv), "", 404},
        {"wrong method", "GET", path, tus(srv), "", 405},
    };
    for (const auto& c : cases) {
        auto res = srv.request(c.method, c.target, c.fields, c.body);
        EXPECT_EQ(res.status, c.status) << c.what << "\n" << res.raw;
        if (c.status == 412) EXPECT_EQ(res.header("Tus-Version"), "1.0.0") << c.what;
        if (c.status == 409) EXPECT_EQ(res.header("Upload-Offset"), "0") << c.what;
    }
    // None of them moved the upload, nor made another.
    EXPECT_EQ(head(srv, path).header("Upload-Offset"), "0");
    std::size_t held = 0;
    for (auto& e : fs::directory_iterator(srv.dir() + "/" + partialDir)) held += e.path().extension() != ".info";
    EXPECT_EQ(held, 1u);
}

// A chunked body that runs past the upload's length: the bytes up to it are kept, then 413.
TEST(Resumable, AChunkedBodyPastTheLengthKeepsTheBytesUpToIt) {
    harness::Server srv;
    const std::string path = create(srv, 10, "filename Y2h1bmtlZC50eHQ=");  // chunked.txt
    auto res = patch(srv, path, 0, "6\r\nabcdef\r\n6\r\nghijkl\r\n0\r\n\r\n", {{"Transfer-Encoding", "chunked"}});
    EXPECT_EQ(res.status, 413) << res.raw;
    EXPECT_EQ(res.header("Upload-Offset"), "10");
    auto state = head(srv, path);
    EXPECT_EQ(state.header("Upload-Offset"), "10");
    EXPECT_EQ(state.header("Content-Location"), "/files/chunked.txt");
    EXPECT_EQ(harness::readFile(srv.dir() + "/chunked.txt"), "abcdefghij");
}

TEST(Resumable, EveryRequestPassesTheTokenCheck) {
    harness::Server srv;
    const std::string path = create(srv, 4);
    struct Case {
        std::string method, target;
        Fields fields;
    };
    const Fields octets{
        {"Tus-Resumable", "1.0.0"}, {"Upload-Offset", "0"}, {"Content-Type", "application/offset+octet-stream"}};
    Fields wrong = octets;
    wrong.emplace_back("X-Token", "wrong");
    const std::vector<Case> cases = {
        {"OPTIONS", "/resumable/", {}},
        {"POST", "/resumable/", {{"Tus-Resumable", "1.0.0"}, {"Upload-Length", "4"}}},
        {"HEAD", path, {{"Tus-Resumable", "1.0.0"}}},
        {"PATCH", path, octets},
        {"PATCH", path, wrong},
        {"DELETE", path, {{"Tus-Resumable", "1.0.0"}}},
    };
    for (const auto& c : cases) {
        auto res = srv.request(c.method, c.target, c.fields, c.method == "PATCH" ? "data" : "");
        EXPECT_EQ(res.status, 403) << c.method;
    }
    EXPECT_EQ(head(srv, path).header("Upload-Offset"), "0");
    // The token in the query or as a bearer passes as well; the Location never carries it.
    auto byQuery =
        srv.request("POST", "/resumable/?token=" + srv.token(), {{"Tus-Resumable", "1.0.0"}, {"Upload-Length", "4"}});
    EXPECT_EQ(byQuery.status, 201);
    EXPECT_EQ(byQuery.header("Location").value_or("").find(srv.token()), std::string::npos);
    auto byBearer = srv.request("HEAD", path, {{"Tus-Resumable", "1.0.0"}, {"Authorization", "Bearer " + srv.token()}});
    EXPECT_EQ(byBearer.status, 200);
}

TEST(Resumable, DeleteRemovesThePartialData) {
    harness::Server srv;
    const std::string path = create(srv, 10);
    ASSERT_EQ(patch(srv, path, 0, "abcde").status, 204);
    auto res = srv.request("DELETE", path, tus(srv));
    EXPECT_EQ(res.status, 204);
    EXPECT_EQ(head(srv, path).status, 404);
    EXPECT_EQ(patch(srv, path, 5, "fghij").status, 404);
    EXPECT_TRUE(fs::is_empty(srv.dir() + "/" + partialDir));
}

// A client whose connection went silent comes back on a new one while the old one still waits for
// bytes: its next request (a PATCH, or HEAD) stops the old one, which keeps and flushes what
// arrived and answers with a status a client retries on, and the new request goes on from there. A
// PATCH from an offset the upload no longer has is refused, never interleaved.
TEST(Resumable, ANewerRequestTakesTheUploadFromASilentOne) {
    harness::Server srv;
    const std::string data = randomBytes(3 << 20, 2);
    const std::string path = create(srv, data.size(), "filename Y3V0LmJpbg==");
    const std::size_t sent = 1234567;
    int silent = startPatch(srv, path, 0, data, sent);
    ASSERT_GE(silent, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto stale = patch(srv, path, 0, "x");
    EXPECT_EQ(stale.status, 409);
    EXPECT_EQ(stale.header("Upload-Offset"), std::to_string(sent));
    EXPECT_EQ(harness::readUntilClosed(silent).substr(0, 12), "HTTP/1.1 503");
    ::close(silent);

    const std::size_t more = 2000000;
    silent = startPatch(srv, path, sent, data.substr(sent), more - sent);
    ASSERT_GE(silent, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto state = head(srv, path);
    EXPECT_EQ(state.status, 200);
    EXPECT_EQ(state.header("Upload-Offset"), std::to_string(more));
    EXPECT_EQ(harness::readUntilClosed(silent).substr(0, 12), "HTTP/1.1 503");
    ::close(silent);
    auto rest = patch(srv, path, more, data.substr(more));
    EXPECT_EQ(rest.status, 204) << rest.raw;
    EXPECT_TRUE(harness::readFile(srv.dir() + "/cut.bin") == data) << "stored bytes differ";
}

// The offset and the metadata are in the storage directory: a new process on it takes up where
// the killed one stopped, and a young upload survives its start-up while an expired one does not.
TEST(Resumable, RestartInTheMiddle) {
    const std::string data = randomBytes(200000, 3);
    std::string dir, path, old;
    auto first = std::make_unique<harness::Server>();
    dir = first->dir();
    path = create(*first, data.size(), "filename cmVzdGFydC5iaW4=");
    old = create(*first, 10);
    ASSERT_EQ(patch(*first, path, 0, data.substr(0, 70000)).status, 204);
    ::kill(first->pid(), SIGKILL);
    first->waitExit(2000);
    const std::string oldFile = dir + "/" + partialDir + "/" + old.substr(std::string("/resumable/").size());
    fs::last_write_time(oldFile, fs::last_write_time(oldFile) - std::chrono::hours(25));

    // The dir option given last is the one taken.
    harness::Server second({"-dir", dir});
    EXPECT_FALSE(fs::exists(oldFile));
    EXPECT_EQ(head(second, old).status, 404);
    auto state = head(second, path);
    EXPECT_EQ(state.header("Upload-Offset"), "70000");
    EXPECT_EQ(patch(second, path, 70000, data.substr(70000)).status, 204);
    EXPECT_TRUE(harness::readFile(dir + "/restart.bin") == data) << "stored bytes differ";
    first.reset();
}

TEST(Resumable, HiddenStoreIsNeverListedNorServed) {
    harness::Server srv;
    const std::string path = create(srv, 10);
    ASSERT_EQ(patch(srv, path, 0, "secret").status, 204);
    const std::string id = path.substr(std::string("/resumable/").size());
    ASSERT_TRUE(fs::is_directory(srv.dir() + "/" + partialDir));

    auto page = srv.get("/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body.find(partialDir), std::string::npos);
    auto listing = srv.get("/files/");
    EXPECT_EQ(listing.status, 200);
    EXPECT_EQ(listing.body.find(partialDir), std::string::npos);
    for (const std::string& target : {"/files/" + partialDir, "/files/" + partialDir + "/",
                                      "/files/" + partialDir + "/" + id, "/files/" + partialDir + "/" + id + ".info"}) {
        auto res = srv.get(target);
        EXPECT_EQ(res.status, 404) << target << "\n" << res.raw;
        EXPECT_EQ(res.body.find("secret"), std::string::npos) << target;
    }
}

// Starts a server whose flushes fail while the file `toggle` exists (see the shim): "directory"
// in it fails the directories' fsync, "data" the files' fdatasync.
std::unique_ptr<harness::Server> serverWithFlushSwitch(const std::string& toggle) {
    ::setenv("LD_PRELOAD", DROPWELL_FLUSH_SHIM, 1);
    ::setenv("DROPWELL_FAIL_FLUSH_WHILE", toggle.c_str(), 1);
    // The shim comes before the sanitizers' runtime in the list of libraries.
    ::setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
    auto srv = std::make_unique<harness::Server>();
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("DROPWELL_FAIL_FLUSH_WHILE");
    ::unsetenv("ASAN_OPTIONS");
    return srv;
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The directory flush after the file is named fails as the last piece arrives: 500, nothing new in
// sight, and the bytes stay the upload's; once the device is well, the client's next request
// stores the file, once.
TEST(Resumable, AFailedDirectoryFlushAtTheEndLosesNothing) {
    const std::string toggle = fs::temp_directory_path() / ("dropwell-flush-" + std::to_string(::getpid()));
    auto srv = serverWithFlushSwitch(toggle);
    const std::string data = randomBytes(200000, 4);
    const std::string path = create(*srv, data.size(), "filename ZW5kLmJpbg==");  // end.bin
    ASSERT_EQ(patch(*srv, path, 0, data.substr(0, 150000)).status, 204);

    harness::writeFile(toggle, "directory");
    EXPECT_EQ(patch(*srv, path, 150000, data.substr(150000)).status, 500);
    EXPECT_EQ(head(*srv, path).status, 500);
    EXPECT_EQ(entries(srv->dir()), std::vector<std::string>{partialDir});
    EXPECT_EQ(srv->get("/files/end.bin").status, 404);

    fs::remove(toggle);
    auto state = head(*srv, path);
    EXPECT_EQ(state.status, 200);
    EXPECT_EQ(state.header("Upload-Offset"), "200000");
    EXPECT_EQ(state.header("Content-Location"), "/files/end.bin");
    EXPECT_EQ(patch(*srv, path, 200000, "").status, 204);
    EXPECT_EQ(entries(srv->dir()), (std::vector<std::string>{partialDir, "end.bin"}));
    EXPECT_TRUE(harness::readFile(srv->dir() + "/end.bin") == data) << "stored bytes differ";
}

// A piece whose flush failed is not counted, though a later flush succeeds: the client is told the
// offset before it and sends it again.
TEST(Resumable, APieceWhoseFlushFailedIsSentAgain) {
    const std::string toggle = fs::temp_directory_path() / ("dropwell-flush-" + std::to_string(::getpid()));
    auto srv = serverWithFlushSwitch(toggle);
    const std::string data = randomBytes(250000, 5);
    const std::string path = create(*srv, data.size(), "filename YWdhaW4uYmlu");  // again.bin
    ASSERT_EQ(patch(*srv, path, 0, data.substr(0, 50000)).status, 204);

    harness::writeFile(toggle, "data");
    EXPECT_EQ(patch(*srv, path, 50000, data.substr(50000, 100000)).status, 500);
    fs::remove(toggle);
    EXPECT_EQ(head(*srv, path).header("Upload-Offset"), "50000");
    EXPECT_EQ(patch(*srv, path, 50000, data.substr(50000)).status, 204);
    EXPECT_TRUE(harness::readFile(srv->dir() + "/again.bin") == data) << "stored bytes differ";
}

// A stop does not wait for a resumable upload's body: what arrived is flushed and kept, the
// request is answered with a status its client retries on, and the process ends by its signal. A
// server started again on the directory goes on from there.
TEST(Resumable, AStopKeepsWhatArrivedWithoutWaitingForTheRest) {
    auto srv = std::make_unique<harness::Server>();
    const std::string dir = srv->dir();
    const std::string data = randomBytes(100000, 6);
    const std::string path = create(*srv, data.size(), "filename c3RvcC5iaW4=");  // stop.bin
    int inFlight = startPatch(*srv, path, 0, data, 30000);
    ASSERT_GE(inFlight, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(::kill(srv->pid(), SIGTERM), 0);
    auto answer = harness::parse(harness::readUntilClosed(inFlight));
    ::close(inFlight);
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.header("Upload-Offset"), "30000");
    EXPECT_EQ(answer.header("Connection"), "close");
    // Well before the requests in flight would have been given up.
    const int status = srv->waitExit(5000);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;

    harness::Server again({"-dir", dir});
    EXPECT_EQ(head(again, path).header("Upload-Offset"), "30000");
    EXPECT_EQ(patch(again, path, 30000, data.substr(30000)).status, 204);
    EXPECT_TRUE(harness::readFile(dir + "/stop.bin") == data) << "stored bytes differ";
    srv.reset();
}

}  // namespace
