// Naming and storing uploaded files: staged files flushed, then named where nothing has the name.
#include "store/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <thread>
#include <utility>

#include "store/hidden.hpp"
#include "store/resumable.hpp"
#include "sys/dir.hpp"
#include "sys/file.hpp"
#include "sys/io.hpp"
#include "text/path.hpp"

namespace store {
namespace {

// A name's stem and extension: "archive.tar" and ".gz".
std::pair<std::string_view, std::string_view> splitName(std::string_view name) {
    const std::string_view extension = text::extensionOf(name);
    return {name.substr(0, name.size() - extension.size()), extension};
}

// The entry a candidate name stands for once joined to the storage directory and cleaned:
// empty when it names the directory itself or its parent, which are always taken.
std::string entryName(std::string_view candidate) {
    std::string clean = text::cleanPath(candidate);
    while (!clean.empty() && clean.front() == '/') clean.erase(0, 1);
    if (clean.empty() || clean == "." || clean == ".." || clean.find('/') != std::string::npos) return {};
    return clean;
}

bool isNumber(std::string_view s) {
    if (s.empty() || s.size() > 9 || s.front() < '1' || s.front() > '9') return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The family of an entry: its stem, less a trailing "-n" when numbered is set and there is one,
// then "/" (which no entry holds), then its extension. A base name and all its numbered names
// share a family, so a directory read keeps only the entries of the families a request needs.
std::string familyOf(std::string_view entry, bool numbered) {
    auto [stem, extension] = splitName(entry);
    if (numbered) {
        auto dash = stem.rfind('-');
        if (dash != std::string_view::npos && isNumber(stem.substr(dash + 1))) stem = stem.substr(0, dash);
    }
    std::string family(stem);
    family += '/';
    family += extension;
    return family;
}

// The first `size` bytes of text, fewer when that would split a UTF-8 character: a cut falls
// before a character's first byte. Bytes that are not UTF-8 are cut where the size falls.
std::string_view cutAtCharacter(std::string_view text, std::size_t size) {
    if (size >= text.size()) return text;
    std::size_t at = size;
    for (int back = 0; back < 3 && at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; ++back) --at;
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) at = size;
    return text.substr(0, at);
}

// Closes a file's own staged file, if it has one, and gives its descriptor back to the budget.
void closeOwn(UploadedFile& file) {
    file.own.close();
    file.share.release();
}

// Moves name in dirFd back to `to` in toDirFd while it is still the file whose status is st.
std::error_code moveBackIfSame(int dirFd, const std::string& name, const struct stat& st, int toDirFd,
                               const std::string& to) {
    struct stat now {};
    if (::fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return {errno, std::system_category()};
    if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) return std::make_error_code(std::errc::file_exists);
    if (::renameat(dirFd, name.c_str(), toDirFd, to.c_str()) != 0) return {errno, std::system_category()};
    return {};
}

// How many descriptors files of their own may hold, process-wide: half the limit, the other
// half left to connections, spools and everything else. -1 until first asked.
std::atomic<long> budgetLeft{-1};

}  // namespace

std::optional<StorableName> StorableName::from(std::string_view sent) {
    const std::string_view base = text::lastElement(sent);
    if (base.find('\0') != std::string_view::npos) return std::nullopt;
    return StorableName(std::string(base));
}

std::string storedName(std::string_view name, int n) {
    const std::string suffix = n == 0 ? std::string() : "-" + std::to_string(n);
    if (name.size() + suffix.size() <= nameMax && n == 0) return std::string(name);
    auto [stem, extension] = splitName(name);
    if (extension.size() + suffix.size() > nameMax) {  // no room to keep the extension whole
        stem = name;
        extension = {};
    }
    std::string out(cutAtCharacter(stem, nameMax - suffix.size() - extension.size()));
    out += suffix;
    out += extension;
    return out;
}

bool DescriptorShare::take() {
    if (held_) return true;
    long left = budgetLeft.load();
    if (left < 0) {
        // Half of what the server does not hold of its own (its event loops', its listener's):
        // on a machine of many cores those are many.
        const std::uint64_t limit = sys::descriptorLimit(), open = sys::openDescriptors();
        long initial = static_cast<long>(std::min<std::uint64_t>((limit - std::min(open, limit)) / 2, 1u << 30));
        budgetLeft.compare_exchange_strong(left, initial);
        left = budgetLeft.load();
    }
    while (left > 0) {
        if (budgetLeft.compare_exchange_weak(left, left - 1)) return held_ = true;
    }
    return false;
}

void DescriptorShare::setBudget(long left) {
    budgetLeft = left;
}

void DescriptorShare::release() {
    if (held_) budgetLeft.fetch_add(1);
    held_ = false;
}

UploadBatch::~UploadBatch() {
    // The staged files name themselves relative to the directory: they go before it.
    files_.clear();
    lastFresh_.close();
    spool_.close();
}

std::error_code UploadBatch::open(const std::string& dir) {
    if (openDirectory(dir)) return openError_;
    spool_ = sys::StagedFile::create(dirFd_.get(), 0666);
    return openError_ = spool_.error();
}

std::error_code UploadBatch::openDirectory(const std::string& dir) {
    auto handle = sys::openDirectoryHandle(dir);
    if (!handle) return openError_ = handle.error();
    dirFd_ = std::move(*handle);
    return {};
}

void UploadBatch::adopt(StorableName name, int fromDirFd, std::string fromName, sys::Fd fd) {
    UploadedFile& file = files_.emplace_back();
    file.name = std::move(name);
    file.adoptedFromDir = fromDirFd;
    file.adoptedFrom = fromName;
    file.own = sys::StagedFile::adopt(dirFd_.get(), fromDirFd, std::move(fromName), std::move(fd));
}

bool UploadBatch::outOfDescriptors() const {
    return outOfDescriptors(openError_);
}

bool UploadBatch::outOfDescriptors(std::error_code error) {
    return error == std::errc::too_many_files_open || error == std::errc::too_many_files_open_in_system;
}

void UploadBatch::refuse(std::error_code reason) {
    files_.emplace_back().error = reason;
}

void UploadBatch::add(StorableName name) {
    const bool previousFailed = !files_.empty() && files_.back().error;
    UploadedFile& file = files_.emplace_back();
    file.name = std::move(name);
    if (previousFailed) {
        drop(std::make_error_code(std::errc::operation_canceled));
        return;
    }
    if (!spool_.valid()) {
        file.error = openError_ ? openError_ : std::make_error_code(std::errc::bad_file_descriptor);
        return;
    }
    // The spool's first file needs no descriptor of its own; the others take one while the
    // budget lasts, and share the spool where the budget or the system has none to give.
    if (spoolUsers_ > 0 && file.share.take()) {
        file.own = sys::StagedFile::create(dirFd_.get(), 0666);
        if (file.own.valid()) return;
        file.share.release();
        if (!file.own.outOfDescriptors()) {
            file.error = file.own.error();
            return;
        }
    }
    ++spoolUsers_;
    file.inSpool = true;
    file.offset = spoolEnd_;
}

void UploadBatch::append(std::string_view data) {
    UploadedFile& file = files_.back();
    if (file.error) return;
    if (file.inSpool) {
        // A failed write gives the spool's space from this file on back; no later file of the
        // request is stored anyway.
        if ((file.error = sys::pwriteAll(spool_.fd(), data, file.offset, file.size))) {
            if (!sys::truncateTo(spool_.fd(), file.offset)) file.size = 0;
        }
        spoolEnd_ = file.offset + file.size;
    } else if ((file.error = sys::writeAll(file.own.fd(), data))) {
        // A failed write gives up the file, and with it the space it took.
        closeOwn(file);
        return;
    } else {
        file.size += data.size();
    }
    // Every few MiB the device is set to writing what has arrived, so that the flush before the
    // file is named finds little left to write.
    if (!file.error && file.size - file.written >= writeback_) {
        sys::startWriteback(file.inSpool ? spool_.fd() : file.own.fd(), file.offset + file.written,
                            file.size - file.written);
        file.written = file.size;
    }
}

void UploadBatch::drop(std::error_code reason) {
    UploadedFile& file = files_.back();
    closeOwn(file);
    if (!file.error) file.error = reason;
}

void UploadBatch::learnTakenNames() {
    // Read once: should it fail, candidates are still settled by claiming them, one by one.
    learnt_ = true;
    // Only the entries of the name families of the request's files matter.
    std::unordered_set<std::string> families;
    for (const auto& file : files_) families.insert(familyOf(entryName(file.name.candidate(1)), true));
    sys::Fd opened;
    if (!readFd_.valid()) opened = sys::openDirectory(".", dirFd_.get());
    const int dir = readFd_.valid() ? readFd_.get() : opened.get();
    if (dir < 0) return;
    sys::readEntries(dir, sys::Types::asReported, [this, &families](std::string_view name, sys::EntryType) {
        if (families.count(familyOf(name, false)) || families.count(familyOf(name, true))) taken_.emplace(name);
    });
}

std::error_code UploadBatch::prepare() {
    if (prepared_) return prepareError_;
    prepared_ = true;
    // The directory flush, and the read of the taken names, use this descriptor.
    if ((prepareError_ = sys::openForFlush(dirFd_.get(), readFd_))) return prepareError_;
    // Each file that shares the spool is copied into a fresh staged file when its turn comes. A
    // descriptor's place is held meanwhile and given up just before such a file is made, should
    // none be free then: the new file takes the lowest free number, the one just given up.
    if (spoolUsers_ > 1) {
        auto reserve = sys::duplicate(dirFd_.get());
        reserve_ = reserve ? std::move(*reserve) : sys::Fd{};
        prepareError_ = reserve.error();
    }
    return prepareError_;
}

sys::StagedFile UploadBatch::createFresh() {
    sys::StagedFile fresh = sys::StagedFile::create(dirFd_.get(), 0666);
    if (fresh.valid() || !fresh.outOfDescriptors()) return fresh;
    // None free: the place held is given up, for the new file to take the number it frees.
    if (lastFresh_.valid()) {
        lastFresh_.close();
    } else if (reserve_.valid()) {
        reserve_.reset();
    } else {
        return fresh;
    }
    // Another thread may take that number in the instant between; what it took is often given
    // back soon (the connection of a request refused for want of descriptors), so a few short
    // waits are spent before the file is given up on.
    for (int attempt = 0; attempt < 20; ++attempt) {
        fresh = sys::StagedFile::create(dirFd_.get(), 0666);
        if (fresh.valid() || !fresh.outOfDescriptors()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return fresh;
}

std::error_code UploadBatch::saveUpload(std::size_t index) {
    UploadedFile& file = files_[index];
    // Open the file's content: it failed if receiving it failed.
    if (file.error) return file.error;
    const std::string& name = file.name.base();
    if (auto error = prepare()) return error;

    // The content as a staged file to name: the file's own, the spool when the content is all
    // of it, or a fresh one filled from the spool's range.
    sys::StagedFile fresh;
    sys::StagedFile* content = &file.own;
    if (file.inSpool && spoolUsers_ == 1) {
        content = &spool_;
    } else if (file.inSpool) {
        fresh = createFresh();
        if (!fresh.valid()) return fresh.error();
        if (auto error = sys::copyRange(spool_.fd(), file.offset, file.size, fresh.fd())) return error;
        content = &fresh;
    }
    // On the device before it has a name: a name must never lead to a file that a power cut
    // could leave empty or short.
    if (auto error = sys::flushData(content->fd())) return error;
    // Its identity, so that the name is taken back only while it still leads to this file.
    Named named;
    ::fstat(content->fd(), &named.st);
    named.fromDir = file.adoptedFromDir;
    named.from = file.adoptedFrom;

    // Numbers before the one a base name last got are known taken: start after it.
    auto resume = next_.find(name);
    for (int n = resume == next_.end() ? 0 : resume->second; n < std::numeric_limits<int>::max(); ++n) {
        std::string entry = entryName(file.name.candidate(n));
        // The storage directory itself or its parent, the staged files' own names and the place of
        // incomplete uploads are taken.
        if (entry.empty() || store::isPrivateName(entry)) {
            if (!learnt_) learnTakenNames();
            continue;
        }
        if (taken_.count(entry)) continue;
        std::error_code error = content->publish(entry);
        if (!error) {
            ++stored_;
            named.entry = entry;
            file.storedAs = entry;
            unflushed_.push_back(std::move(named));
            taken_.insert(std::move(entry));
            next_[name] = n + 1;
            // A fresh file, named, stays open until the next one is made: its descriptor holds the
            // place for it, with no instant in which another thread could take it.
            if (content == &fresh)
                lastFresh_ = std::move(fresh);
            else
                content->close();
            closeOwn(file);
            return {};
        }
        // A taken name is passed over; nothing there is replaced.
        if (error != std::errc::file_exists) return error;
        if (!learnt_) learnTakenNames();
        taken_.insert(std::move(entry));
    }
    return std::make_error_code(std::errc::file_exists);
}

void UploadBatch::takeBack() {
    for (const Named& named : unflushed_) {
        // An adopted file goes back where it came from, whose owner can name it again.
        const std::error_code error =
            named.fromDir >= 0 ? moveBackIfSame(dirFd_.get(), named.entry, named.st, named.fromDir, named.from)
                               : sys::removeFileIfSame(dirFd_.get(), named.entry, named.st);
        if (!error) --stored_;
        taken_.erase(named.entry);
    }
}

std::error_code UploadBatch::finish() {
    if (unflushed_.empty()) return {};
    std::error_code error = sys::flushDirectoryShared(readFd_.get());
    // Names that may not be on the device are taken back: the request fails, and a client that
    // tries again stores each file once.
    if (error) takeBack();
    unflushed_.clear();
    return error;
}

std::error_code UploadBatch::storeAll() {
    // A file that could not be received, or one refused for its name, is known before anything
    // is named: then nothing is.
    for (const auto& file : files_)
        if (file.error) return file.error;
    if (files_.empty()) return {};
    if (auto error = prepare()) return error;
    std::error_code error;
    for (std::size_t i = 0; i < files_.size() && !error; ++i) error = saveUpload(i);
    auto flushed = finish();
    return error ? error : flushed;
}

void removeLeftovers(const std::string& dir, const limits::ResumableLimits& limits) {
    sys::Fd fd = sys::openDirectory(dir.c_str());
    if (fd.valid()) sys::removeStagingLeftovers(fd.get());
    ResumableStore(dir, limits).sweep();
}

}  // namespace store
