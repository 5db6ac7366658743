// The page: how to connect, the upload and paste forms, and the stored files.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "netaddr/netaddr.hpp"
#include "store/hidden.hpp"
#include "sys/dir.hpp"
#include "web/endpoints.hpp"
#include "web/page.hpp"

namespace web {
namespace {

// What one request for the page works in: the names read, one after another in one string, with
// their places; the page's values, whose Files view the names; and the page rendered. For a
// directory of thousands of files these are megabytes.
struct PageWork {
    std::string text;
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // offset and size of each name in text
    PageData data;
    std::string body;
};

// The page's buffers, kept for the next request whichever event loop serves it. Freed, they would
// stay in the allocator's arena of the thread that freed them, so that the memory a steady load of
// page requests holds grew with the threads; kept here, it is what a few requests at once need.
// A client's next request may arrive before the loop that answered the last one has let go of
// its buffers, so the pool keeps twice as many as it expects clients at once.
class PageWorkPool {
public:
    std::unique_ptr<PageWork> take() {
        const std::lock_guard lock(mutex_);
        if (kept_.empty()) return std::make_unique<PageWork>();
        auto work = std::move(kept_.back());
        kept_.pop_back();
        return work;
    }
    void give(std::unique_ptr<PageWork> work) {
        const std::lock_guard lock(mutex_);
        if (kept_.size() < keep) kept_.push_back(std::move(work));
    }

private:
    static constexpr std::size_t keep = 8;
    std::mutex mutex_;
    std::vector<std::unique_ptr<PageWork>> kept_;
};

// A PageWork from the pool for the life of one request.
class PageWorkLease {
public:
    explicit PageWorkLease(PageWorkPool& pool) : pool_(pool), work_(pool.take()) {}
    ~PageWorkLease() { pool_.give(std::move(work_)); }
    PageWorkLease(const PageWorkLease&) = delete;
    PageWorkLease& operator=(const PageWorkLease&) = delete;
    PageWork& operator*() const { return *work_; }

private:
    PageWorkPool& pool_;
    std::unique_ptr<PageWork> work_;
};

PageWorkPool& pageWorkPool() {
    static PageWorkPool pool;
    return pool;
}

// Names of the storage directory's entries that are not directories (a link to a directory
// counts as a link), in byte order, less the files still being written under a temporary name,
// into work.data.files. A listing that fails part-way keeps what it read. False when the
// directory could not be opened for want of descriptors: the page would show none of its files.
bool storedFiles(const std::string& dir, PageWork& work) {
    work.text.clear();
    work.spans.clear();
    std::vector<std::string_view>& names = work.data.files;
    names.clear();
    sys::Fd fd = sys::openDirectory(dir.c_str());
    if (!fd.valid()) return errno != EMFILE && errno != ENFILE;
    sys::readEntries(fd.get(), sys::Types::resolved, [&work](std::string_view name, sys::EntryType type) {
        if (type == sys::EntryType::directory || store::isPrivateName(name)) return;
        work.spans.emplace_back(work.text.size(), name.size());
        work.text.append(name);
    });
    for (auto [at, size] : work.spans) names.emplace_back(work.text.data() + at, size);
    std::sort(names.begin(), names.end());
    return true;
}

}  // namespace

boost::asio::awaitable<void> handleIndex(http::Exchange& ex, const Site& site) {
    const Settings& settings = site.settings;
    const PageWorkLease lease(pageWorkPool());
    PageWork& work = *lease;

    // Gather what the page shows, as it is right now.
    if (!storedFiles(settings.dir, work)) {
        http::Response busy = http::serverBusy();
        co_await ex.send(std::move(busy));
        co_return;
    }
    PageData& data = work.data;
    data.base = baseURL(ex.request().host, settings.listen, settings.token);
    data.ips = netaddr::getLocalIPs();
    data.listen = settings.listen;
    data.dir = settings.dir;
    data.token = settings.token;
    data.version = version;
    data.maxUpload = describeMaxUpload(settings.maxUpload);

    // Render and send from the kept buffer; a client that went away is nothing to report.
    site.page.render(data, work.body);
    http::Response res;
    res.set("Content-Type", "text/html; charset=utf-8");
    res.fixed = notStored;
    // Awaited apart from the test of its outcome: GCC 12 frees a temporary passed by value to a
    // co_await twice.
    auto error = co_await ex.sendHeader(std::move(res), work.body.size());
    if (!error) co_await ex.write(work.body);
}

}  // namespace web
