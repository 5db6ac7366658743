// Small files kept per event loop, checked by their stamp before each use.
#include "files/smallfiles.hpp"

#include <atomic>
#include <utility>

namespace files {
namespace {

// What the entries of all loops take together.
std::atomic<std::size_t> sharedUse{0};

bool takeShared(std::size_t n) {
    std::size_t now = sharedUse.load(std::memory_order_relaxed);
    do {
        if (now + n > SmallFiles::sharedLimit) return false;
    } while (!sharedUse.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
    return true;
}

// What an entry takes beyond its bytes and its path: the list and index nodes, the shared file and
// its texts, rounded up.
constexpr std::size_t entryOverhead = 768;

std::chrono::system_clock::time_point changedAt(const struct stat& st) {
    using namespace std::chrono;
    const auto since = seconds(st.st_ctim.tv_sec) + nanoseconds(st.st_ctim.tv_nsec);
    return system_clock::time_point(duration_cast<system_clock::duration>(since));
}

}  // namespace

SmallFiles::~SmallFiles() {
    sharedUse.fetch_sub(used_, std::memory_order_relaxed);
}

std::shared_ptr<const SmallFile> SmallFiles::find(const std::string& path) {
    auto at = index_.find(path);
    if (at == index_.end()) return nullptr;
    const auto it = at->second;
    sys::FileStamp now;
    if (Clock::now() - it->readAt > longest || sys::stampAt(path, now) || now != it->stamp) {
        forget(it);
        return nullptr;
    }
    entries_.splice(entries_.begin(), entries_, it);
    return it->file;
}

void SmallFiles::keep(const std::string& path, std::shared_ptr<const SmallFile> file, const struct stat& st,
                      std::chrono::system_clock::time_point before) {
    if (!S_ISREG(st.st_mode) || file->bytes.size() > largestFile) return;
    if (changedAt(st) + settle > before) return;
    const std::size_t charge = file->bytes.size() + path.size() + entryOverhead;
    if (charge > limit_) return;
    if (auto at = index_.find(path); at != index_.end()) forget(at->second);
    while (!entries_.empty() && used_ + charge > limit_) forget(std::prev(entries_.end()));
    while (!takeShared(charge)) {
        if (entries_.empty()) return;
        forget(std::prev(entries_.end()));
    }
    entries_.push_front({path, std::move(file), sys::stampOf(st), Clock::now(), charge});
    index_.emplace(entries_.front().path, entries_.begin());
    used_ += charge;
}

void SmallFiles::forget(Entries::iterator it) {
    index_.erase(it->path);
    used_ -= it->charge;
    sharedUse.fetch_sub(it->charge, std::memory_order_relaxed);
    entries_.erase(it);
}

SmallFiles& loopFiles() {
    // One loop runs on each thread, so entries need no lock.
    thread_local SmallFiles files;
    return files;
}

}  // namespace files
