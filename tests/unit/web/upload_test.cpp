// A form upload through its endpoint: its data flushed before its names, its names before the
// answer, nothing new in sight after a failed flush, and its loop left free meanwhile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>

#include "memory_exchange.hpp"
#include "store/storage.hpp"
#include "sys/io.hpp"
#include "sys/staged.hpp"
#include "sys/unnamed.hpp"
#include "temp_dir.hpp"
#include "text/path.hpp"
#include "web/endpoints.hpp"
#include "web/page.hpp"

namespace {

namespace fs = std::filesystem;

// The flushes and namings of a request in the order they are made, and the moment its answer is
// sent; the pool's threads and the test's meet through the mutex.
struct CallLog {
    std::mutex mutex;
    std::vector<std::string> calls;
    int failFlushAt = 0;  // the data flush, counted from 1, that fails; 0 for none
    int flushes = 0;
    // Whether a naming waits (a few seconds at most) until released, and whether it has been.
    bool holdNaming = false, released = false;
    std::condition_variable releasedNow;

    void add(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        releasedNow.notify_all();
    }
    void waitForRelease() {
        std::unique_lock lock(mutex);
        if (!releasedNow.wait_for(lock, std::chrono::seconds(3), [this] { return released; }))
            calls.push_back("never released");
    }
} callLog;

std::error_code recordCall(sys::seam::Call call, int) {
    static constexpr const char* names[] = {"flushData", "flushDirectory", "publish", "replace"};
    if (call == sys::seam::Call::publish && callLog.holdNaming) callLog.waitForRelease();
    callLog.add(names[static_cast<int>(call)]);
    if (call == sys::seam::Call::flushData && ++callLog.flushes == callLog.failFlushAt)
        return std::make_error_code(std::errc::io_error);
    return {};
}

class DurableStore : public fakes::TempDirTest {
protected:
    void SetUp() override {
        fakes::TempDirTest::SetUp();
        callLog.calls.clear();
        callLog.flushes = 0;
        callLog.failFlushAt = 0;
        callLog.holdNaming = callLog.released = false;
        sys::seam::setHook(recordCall);
        settings.dir = dir;
        settings.token = "t";
        std::string where;
        auto loaded = web::Page::load(where);
        ASSERT_TRUE(loaded) << web::templateErrorLine(loaded.error(), where);
        page = std::move(*loaded);
        site.emplace(settings, *page, nullptr);
    }
    void TearDown() override {
        sys::seam::setHook(nullptr);
        sys::UnnamedFile::setUnavailable(false);
        fakes::TempDirTest::TearDown();
    }

    static fakes::MemoryExchange exchange(const std::string& method, const std::string& path,
                                          const std::string& contentType, const std::string& body) {
        http::Request req;
        req.method = method;
        req.path = path;
        req.rawQuery = "token=t";
        req.headers = http::HeaderFields{{"Content-Type", contentType}};
        fakes::MemoryExchange ex(std::move(req));
        ex.requestBody = body;
        ex.afterHeader = [] { callLog.add("answer"); };
        return ex;
    }

    boost::asio::awaitable<void> handle(fakes::MemoryExchange& ex) {
        return ex.request().path == "/upload" ? web::handleUpload(ex, *site) : web::handlePaste(ex, *site);
    }

    // Runs a handler on a POST with this body, the answer's sending logged among the calls.
    fakes::MemoryExchange post(const std::string& path, const std::string& contentType, const std::string& body) {
        fakes::MemoryExchange ex = exchange("POST", path, contentType, body);
        boost::asio::io_context ctx;
        boost::asio::co_spawn(ctx, handle(ex), boost::asio::detached);
        ctx.run();
        return ex;
    }

    static std::string form(const std::vector<std::pair<std::string, std::string>>& files) {
        std::string body;
        for (const auto& [name, content] : files)
            body += "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name + "\"\r\n\r\n" +
                    content + "\r\n";
        return body + "--b--\r\n";
    }

    fakes::MemoryExchange upload(const std::vector<std::pair<std::string, std::string>>& files) {
        return post("/upload", "multipart/form-data; boundary=b", form(files));
    }

    web::Settings settings;
    std::unique_ptr<web::Page> page;
    std::optional<web::Site> site;
};

// Each file's data reaches the device before the file is named, and the names before the answer:
// with unnamed files and without.
TEST_F(DurableStore, DataBeforeNameAndNamesBeforeTheAnswer) {
    for (bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed files" : "temporary names");
        sys::UnnamedFile::setUnavailable(!unnamed);
        callLog.calls.clear();
        auto ex = upload({{"a.txt", "alpha"}, {"b.txt", std::string(300000, 'b')}, {"a.txt", "again"}});
        EXPECT_EQ(ex.status, 303u);
        EXPECT_EQ(callLog.calls, (std::vector<std::string>{"flushData", "publish", "flushData", "publish", "flushData",
                                                           "publish", "flushDirectory", "answer"}));

        callLog.calls.clear();
        ex = post("/paste", "text/plain", "pasted");
        EXPECT_EQ(ex.status, 303u);
        EXPECT_EQ(callLog.calls, (std::vector<std::string>{"flushData", "replace", "flushDirectory", "answer"}));
        EXPECT_EQ(read("paste.txt"), "pasted");
        for (const auto& e : entries()) fs::remove(dir + "/" + e);
    }
}

// A data flush that fails: that file gets no name and the answer is 500; the files named before it
// stay, flushed. A paste whose flush fails leaves the old text.
TEST_F(DurableStore, AFailedDataFlushNamesNothing) {
    callLog.failFlushAt = 2;
    auto ex = upload({{"a.txt", "alpha"}, {"b.txt", "beta"}, {"c.txt", "gamma"}});
    EXPECT_EQ(ex.status, 500u);
    EXPECT_EQ(ex.body, "upload failed\n");
    EXPECT_EQ(callLog.calls,
              (std::vector<std::string>{"flushData", "publish", "flushData", "flushDirectory", "answer"}));
    EXPECT_EQ(entries(), std::vector<std::string>{"a.txt"});

    write("paste.txt", "old");
    callLog.flushes = 0;
    callLog.failFlushAt = 1;
    ex = post("/paste", "text/plain", "new");
    EXPECT_EQ(ex.status, 500u);
    EXPECT_EQ(read("paste.txt"), "old");
    EXPECT_EQ(entries(), (std::vector<std::string>{"a.txt", "paste.txt"}));
}

// A file name no file can have (a NUL, sent percent-encoded) refuses the whole form: nothing is
// flushed or named, the files before it included.
TEST_F(DurableStore, ANameNoFileCanHaveStoresNothing) {
    callLog.calls.clear();
    const std::string body =
        "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\nalpha\r\n"
        "--b\r\nContent-Disposition: form-data; name=\"file\"; filename*=UTF-8''n%00l.txt\r\n\r\n"
        "x\r\n--b--\r\n";
    auto ex = post("/upload", "multipart/form-data; boundary=b", body);
    EXPECT_EQ(ex.status, 500u);
    EXPECT_EQ(ex.body, "upload failed\n");
    EXPECT_EQ(callLog.calls, std::vector<std::string>{"answer"});
    EXPECT_TRUE(entries().empty());
}

std::error_code failDirectoryFlush(sys::seam::Call call, int fd) {
    recordCall(call, fd);
    return call == sys::seam::Call::flushDirectory ? std::make_error_code(std::errc::io_error) : std::error_code{};
}

// A directory flush that fails takes back the names the request made: the form's files are gone
// again, a paste's old text is back (or none, where there was none), and nothing temporary is
// left. Sent again once the device is well, each file is stored once.
TEST_F(DurableStore, AFailedDirectoryFlushTakesTheNamesBack) {
    for (bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed files" : "temporary names, no hard links");
        sys::UnnamedFile::setUnavailable(!unnamed);
        sys::KeptFile::setLinksUnavailable(!unnamed);  // the old paste kept as a copy
        store::DescriptorShare::setBudget(1);          // the third file shares the spool
        write("kept.txt", "there before");
        sys::seam::setHook(failDirectoryFlush);
        auto ex = upload({{"a.txt", "alpha"}, {"b.txt", "beta"}, {"a.txt", "again"}});
        EXPECT_EQ(ex.status, 500u);
        EXPECT_EQ(ex.body, "upload failed\n");
        EXPECT_EQ(entries(), std::vector<std::string>{"kept.txt"});

        EXPECT_EQ(post("/paste", "text/plain", "first").status, 500u);
        EXPECT_EQ(entries(), std::vector<std::string>{"kept.txt"});
        write("paste.txt", "old");
        EXPECT_EQ(post("/paste", "text/plain", "new").status, 500u);
        EXPECT_EQ(read("paste.txt"), "old");
        EXPECT_EQ(entries(), (std::vector<std::string>{"kept.txt", "paste.txt"}));

        sys::seam::setHook(recordCall);
        EXPECT_EQ(upload({{"a.txt", "alpha"}, {"b.txt", "beta"}, {"a.txt", "again"}}).status, 303u);
        EXPECT_EQ(entries(), (std::vector<std::string>{"a-1.txt", "a.txt", "b.txt", "kept.txt", "paste.txt"}));
        EXPECT_EQ(read("a-1.txt"), "again");
        for (const auto& e : entries()) fs::remove(dir + "/" + e);
    }
    store::DescriptorShare::setBudget(-1);
    sys::KeptFile::setLinksUnavailable(false);
}

// Storing runs off the event loop: the form's naming waits until another request on the same loop
// has been answered, and it is. Were storing done on the loop, the loop could not answer the other
// request while the naming waited.
TEST_F(DurableStore, StoringLeavesTheLoopFree) {
    callLog.holdNaming = true;
    fakes::MemoryExchange form =
        exchange("POST", "/upload", "multipart/form-data; boundary=b", this->form({{"a", "x"}}));
    form.afterHeader = [] { callLog.add("form answered"); };
    fakes::MemoryExchange other = exchange("GET", "/paste", "", "");
    other.afterHeader = [] {
        callLog.add("other answered");
        callLog.release();
    };
    boost::asio::io_context ctx;
    boost::asio::co_spawn(ctx, handle(form), boost::asio::detached);
    boost::asio::co_spawn(ctx, handle(other), boost::asio::detached);
    ctx.run();
    EXPECT_EQ(form.status, 303u);
    EXPECT_EQ(other.status, 200u);
    auto& calls = callLog.calls;
    auto at = [&calls](const char* call) { return std::find(calls.begin(), calls.end(), call) - calls.begin(); };
    EXPECT_LT(at("other answered"), at("publish"));
    calls.erase(calls.begin() + at("other answered"));
    EXPECT_EQ(calls, (std::vector<std::string>{"flushData", "publish", "flushDirectory", "form answered"}));
}

}  // namespace
