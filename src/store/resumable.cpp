// Resumable uploads in the hidden directory of the storage directory: data files and records.
#include "store/resumable.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "store/hidden.hpp"
#include "store/storage.hpp"
#include "sys/dir.hpp"
#include "sys/file.hpp"
#include "sys/io.hpp"
#include "sys/random.hpp"
#include "sys/staged.hpp"
#include "text/ascii.hpp"
#include "text/base64.hpp"
#include "text/path.hpp"

namespace store {
namespace {

std::error_code lastError() {
    return {errno, std::system_category()};
}

constexpr std::string_view infoSuffix = ".info";
// What a record may hold: the length's line, a header value, the state's line and a name taken
// from the header value.
std::size_t maxInfo(const limits::ResumableLimits& limits) {
    return 2 * limits.maxMetadata + 64;
}
// Between two sweeps while serving.
constexpr std::chrono::seconds sweepInterval = std::chrono::hours(1);

// A record's state line: an upload still receiving bytes, or one named in the storage directory.
constexpr std::string_view partialState = "partial";
constexpr std::string_view doneState = "done";

std::string infoName(std::string_view id) {
    std::string name(id);
    name += infoSuffix;
    return name;
}

// Whether name in dirFd is, right now, the very file open as fd (no link followed).
bool stillNamed(int dirFd, const std::string& name, int fd) {
    struct stat byName {};
    struct stat open {};
    return ::fstatat(dirFd, name.c_str(), &byName, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open) == 0 &&
           byName.st_dev == open.st_dev && byName.st_ino == open.st_ino;
}

// Takes the flock without waiting. A file system without locks lets every request through, as
// it lets every staged file be: refusing every upload there would be worse.
std::error_code lockWithoutWait(int fd) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EWOULDBLOCK) return ResumableError::locked;
    return {};
}

std::time_t expiresAfter(const struct stat& st, const limits::ResumableLimits& limits) {
    return st.st_mtim.tv_sec + limits.lifetime.count();
}

std::time_t now() {
    return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
}

// An upload's record: what it was created with, and once it is whole and named, the name it has.
struct Info {
    std::uint64_t length = 0;
    std::string metadata;  // the Upload-Metadata value, as it was given
    bool done = false;
    StorableName name;     // to be stored under, while not done
    std::string storedAs;  // when done, the name it was stored under
    std::time_t expires = 0;
};

// The record's file: the length, the Upload-Metadata value and the state on a line each, then
// the name to the end (a name may hold any byte but NUL).
std::string formatInfo(const Info& info) {
    std::string text = std::to_string(info.length) + "\n";
    text.append(info.metadata).push_back('\n');
    text.append(info.done ? doneState : partialState).push_back('\n');
    text.append(info.done ? info.storedAs : info.name.base());
    return text;
}

// Reads an upload's record. One written before records had a state and a name (the length and
// the metadata alone) is an upload still receiving bytes, its name taken from its metadata.
std::error_code readInfo(int partialDir, std::string_view id, Info& info, const limits::ResumableLimits& limits) {
    sys::Fd fd(::openat(partialDir, infoName(id).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return errno == ENOENT ? make_error_code(ResumableError::notFound) : lastError();
    std::string content(maxInfo(limits), '\0');
    std::error_code error;
    content.resize(sys::preadAll(fd.get(), content.data(), content.size(), 0, error));
    if (error) return error;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return lastError();
    const auto first = content.find('\n');
    const auto second = first == std::string::npos ? first : content.find('\n', first + 1);
    if (second == std::string::npos) return ResumableError::badData;
    const auto total = text::decimal(std::string_view(content).substr(0, first));
    if (!total) return ResumableError::badData;
    info.length = *total;
    info.metadata = content.substr(first + 1, second - first - 1);
    info.expires = expiresAfter(st, limits);
    if (second + 1 == content.size()) {
        info.done = false;
        info.name = uploadName(info.metadata).value_or(*StorableName::from("upload"));
        return {};
    }
    const auto third = content.find('\n', second + 1);
    if (third == std::string::npos) return ResumableError::badData;
    const std::string_view state = std::string_view(content).substr(second + 1, third - second - 1);
    if (state != partialState && state != doneState) return ResumableError::badData;
    info.done = state == doneState;
    const std::string_view name = std::string_view(content).substr(third + 1);
    if (name.empty() || name.find('\0') != std::string_view::npos) return ResumableError::badData;
    if (info.done)
        info.storedAs = std::string(name);
    else
        info.name = *StorableName::from(name);
    return {};
}

// The directory's entries on the device; a directory that cannot be read for it is left as it is.
std::error_code flushDir(int dirFd) {
    sys::Fd readFd;
    if (auto error = sys::openForFlush(dirFd, readFd)) return error;
    return sys::flushDirectoryShared(readFd.get());
}

// Writes an upload's record whole and on the device, then gives it its name: a new one beside a
// new upload, or in place of the old one in one step.
std::error_code writeInfo(int partialDir, std::string_view id, const Info& info, bool replace) {
    sys::StagedFile staged = sys::StagedFile::create(partialDir, 0600);
    std::error_code error = staged.error();
    if (!error) error = sys::writeAll(staged.fd(), formatInfo(info));
    if (!error) error = sys::flushData(staged.fd());
    if (!error) error = replace ? staged.replace(infoName(id)) : staged.publish(infoName(id));
    if (!error) error = flushDir(partialDir);
    return error;
}

// Removes an upload: its metadata first, so that a crash in between leaves a data file without
// metadata, which the next sweep removes.
void removeFiles(int partialDir, std::string_view id) {
    ::unlinkat(partialDir, infoName(id).c_str(), 0);
    ::unlinkat(partialDir, std::string(id).c_str(), 0);
}

}  // namespace

std::optional<std::vector<std::pair<std::string, std::string>>> parseMetadata(std::string_view header) {
    std::vector<std::pair<std::string, std::string>> pairs;
    if (header.empty()) return pairs;
    for (std::size_t start = 0; start <= header.size();) {
        auto comma = header.find(',', start);
        if (comma == std::string_view::npos) comma = header.size();
        std::string_view pair = text::trim(header.substr(start, comma - start));
        start = comma + 1;
        const auto space = pair.find(' ');
        const std::string_view key = pair.substr(0, space);
        if (key.empty()) return std::nullopt;
        std::optional<std::string> value = std::string();
        if (space != std::string_view::npos) value = text::decodeBase64(pair.substr(space + 1));
        if (!value) return std::nullopt;
        for (const auto& [k, v] : pairs)
            if (k == key) return std::nullopt;
        pairs.emplace_back(std::string(key), std::move(*value));
    }
    return pairs;
}

std::optional<StorableName> uploadName(std::string_view metadata) {
    auto pairs = parseMetadata(metadata);
    if (!pairs) return std::nullopt;
    std::string_view filename;
    for (const auto& [key, value] : *pairs)
        if (key == "filename") filename = value;
    return StorableName::from(filename.empty() ? "upload" : filename);
}

bool ResumableStore::isId(std::string_view name) {
    return name.size() == 32 && std::all_of(name.begin(), name.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

sys::Result<sys::Fd> ResumableStore::openPartialDir(bool make) const {
    sys::Fd storage = sys::openDirectory(dir_.c_str());
    if (!storage.valid()) return lastError();
    const std::string name(store::partialDirName);
    sys::Fd partial(::openat(storage.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (partial.valid()) return partial;
    if (errno != ENOENT) return lastError();
    if (!make) return make_error_code(ResumableError::notFound);
    // Only this program looks inside: the partial files are nobody else's to read.
    if (::mkdirat(storage.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return lastError();
    partial.reset(::openat(storage.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!partial.valid()) return lastError();
    if (auto error = sys::flushDirectoryShared(storage.get())) return error;
    return partial;
}

sys::Result<PartialUpload> ResumableStore::openUpload(std::string_view id, bool exclusive) const {
    if (!isId(id)) return make_error_code(ResumableError::notFound);
    auto opened = openPartialDir(false);
    if (!opened) return opened.error();
    sys::Fd partial = std::move(*opened);
    const std::string name(id);
    Info info;
    PartialUpload out;
    // What the handle of a finished upload and that of an unfinished one have alike.
    auto handle = [&](std::uint64_t offset, std::time_t expires) {
        out.dir_ = dir_;
        out.limits_ = limits_;
        out.id_ = name;
        out.partialDir_ = std::move(partial);
        out.metadata_ = std::move(info.metadata);
        out.length_ = info.length;
        out.offset_ = out.flushed_ = offset;
        out.expires_ = expires;
    };
    sys::Fd data(::openat(partial.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!data.valid()) {
        if (errno != ENOENT) return lastError();
        // No data: a finished upload's record, or what a removal cut short left.
        if (auto error = readInfo(partial.get(), id, info, limits_)) return error;
        if (!info.done) return ResumableError::notFound;
        if (info.expires <= now()) {
            ::unlinkat(partial.get(), infoName(id).c_str(), 0);
            flushDir(partial.get());
            return ResumableError::notFound;
        }
        handle(info.length, info.expires);
        out.storedAs_ = std::move(info.storedAs);
        out.finished_ = true;
        return out;
    }
    if (exclusive) {
        if (auto error = lockWithoutWait(data.get())) return error;
    }
    // Removed between the open and the lock: gone.
    if (!stillNamed(partial.get(), name, data.get())) return ResumableError::notFound;
    if (auto error = readInfo(partial.get(), id, info, limits_)) return error;
    struct stat st {};
    if (::fstat(data.get(), &st) != 0) return lastError();
    if (info.done || static_cast<std::uint64_t>(st.st_size) > info.length) return ResumableError::badData;
    if (expiresAfter(st, limits_) <= now()) {
        // Expired: removed by the one who holds it alone.
        if (exclusive || ::flock(data.get(), LOCK_EX | LOCK_NB) == 0) {
            removeFiles(partial.get(), id);
            flushDir(partial.get());
        }
        return ResumableError::notFound;
    }
    handle(static_cast<std::uint64_t>(st.st_size), expiresAfter(st, limits_));
    out.data_ = std::move(data);
    out.name_ = std::move(info.name);
    return out;
}

sys::Result<PartialUpload> ResumableStore::open(std::string_view id) {
    return openUpload(id, true);
}

sys::Result<PartialStatus> ResumableStore::status(std::string_view id) {
    auto opened = openUpload(id, false);
    if (!opened) return opened.error();
    PartialUpload& upload = *opened;
    PartialStatus out;
    out.length = upload.length_;
    out.metadata = upload.metadata_;
    out.expires = upload.expires_;
    if (upload.finished()) {
        out.offset = upload.offset_;
        out.storedAs = upload.storedAs_;
        return out;
    }
    // Told without the lock, so that a request at work on the upload is not held up: the size
    // taken before a flush is on the device after it, whatever a writer (or a process killed in
    // the middle of a write) added meanwhile. The offset told is never more than the device holds.
    if (auto error = sys::flushData(upload.data_.get())) return error;
    out.offset = upload.offset_;
    // Whole but not named (its naming failed): a client told so takes it for stored, so it is
    // named now, by the one request that holds it alone.
    if (upload.complete() && ::flock(upload.data_.get(), LOCK_EX | LOCK_NB) == 0) {
        if (auto error = upload.finish(out.storedAs)) return error;
    }
    return out;
}

std::error_code ResumableStore::remove(std::string_view id) {
    auto upload = openUpload(id, true);
    if (!upload) return upload.error();
    return upload->remove();
}

std::error_code ResumableStore::checkBounds(int partialDir, std::uint64_t length) const {
    std::size_t count = 0;
    std::uint64_t claimed = length;
    sys::readEntries(partialDir, sys::Types::asReported, [&](std::string_view name, sys::EntryType) {
        if (!name.ends_with(infoSuffix) || !isId(name.substr(0, name.size() - infoSuffix.size()))) return;
        const std::string_view id = name.substr(0, name.size() - infoSuffix.size());
        Info info;
        const bool read = !readInfo(partialDir, id, info, limits_);
        // A finished upload's record waits for nothing more.
        if (read && info.done) return;
        ++count;
        if (!read) return;
        struct stat st {};
        if (::fstatat(partialDir, std::string(id).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) st.st_size = 0;
        const auto have = static_cast<std::uint64_t>(st.st_size);
        claimed += info.length > have ? info.length - have : 0;
    });
    if (count >= limits_.maxPartial) return ResumableError::tooMany;
    struct statvfs fs {};
    if (::fstatvfs(partialDir, &fs) == 0 &&
        claimed > static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_frsize))
        return ResumableError::noSpace;
    return {};
}

sys::Result<PartialUpload> ResumableStore::create(std::uint64_t length, std::string_view metadata, StorableName name) {
    if (metadata.size() > limits_.maxMetadata || metadata.find('\n') != std::string_view::npos)
        return std::make_error_code(std::errc::invalid_argument);
    std::time_t last = lastSweep_.load();
    const std::time_t at = now();
    if (at - last >= sweepInterval.count() && lastSweep_.compare_exchange_strong(last, at)) sweep();
    auto opened = openPartialDir(true);
    if (!opened) return opened.error();
    sys::Fd partial = std::move(*opened);
    std::lock_guard lock(creating_);
    if (auto error = checkBounds(partial.get(), length)) return error;

    // The data file, locked from the start, so that no sweep takes it for a leftover.
    std::string id;
    sys::Fd data;
    for (int attempt = 0; attempt < 8 && !data.valid(); ++attempt) {
        id = sys::randomHex(16);
        if (id.empty()) return std::make_error_code(std::errc::io_error);
        data.reset(::openat(partial.get(), id.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!data.valid() && errno != EEXIST) return lastError();
        if (data.valid() && (lockWithoutWait(data.get()) || !stillNamed(partial.get(), id, data.get()))) data.reset();
    }
    if (!data.valid()) return std::make_error_code(std::errc::file_exists);

    // The record is whole and on the device before it has its name.
    Info info;
    info.length = length;
    info.metadata = std::string(metadata);
    info.name = std::move(name);
    if (auto error = writeInfo(partial.get(), id, info, false)) {
        removeFiles(partial.get(), id);
        return error;
    }
    PartialUpload out;
    out.dir_ = dir_;
    out.limits_ = limits_;
    out.id_ = std::move(id);
    out.partialDir_ = std::move(partial);
    out.data_ = std::move(data);
    out.metadata_ = std::move(info.metadata);
    out.name_ = std::move(info.name);
    out.length_ = length;
    out.expires_ = now() + limits_.lifetime.count();
    return out;
}

int ResumableStore::sweep() {
    auto opened = openPartialDir(false);
    if (!opened) return 0;
    sys::Fd partial = std::move(*opened);
    // A record a crash left before its name.
    sys::removeStagingLeftovers(partial.get());
    std::vector<std::string> ids;
    std::vector<std::string> infos;
    sys::readEntries(partial.get(), sys::Types::asReported, [&](std::string_view name, sys::EntryType) {
        if (isId(name))
            ids.emplace_back(name);
        else if (name.ends_with(infoSuffix) && isId(name.substr(0, name.size() - infoSuffix.size())))
            infos.emplace_back(name.substr(0, name.size() - infoSuffix.size()));
    });
    int removed = 0;
    const std::time_t at = now();
    for (const auto& id : ids) {
        sys::Fd data(::openat(partial.get(), id.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!data.valid() || ::flock(data.get(), LOCK_EX | LOCK_NB) != 0) continue;
        if (!stillNamed(partial.get(), id, data.get())) continue;
        struct stat st {};
        struct stat infoSt {};
        const bool hasInfo = ::fstatat(partial.get(), infoName(id).c_str(), &infoSt, AT_SYMLINK_NOFOLLOW) == 0;
        if (::fstat(data.get(), &st) != 0 || (hasInfo && expiresAfter(st, limits_) > at)) continue;
        removeFiles(partial.get(), id);
        removed += hasInfo;
    }
    // Records without data: a finished upload's, kept for as long as its address answers, or
    // what a removal cut short left.
    for (const auto& id : infos) {
        struct stat st {};
        if (::fstatat(partial.get(), id.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) continue;
        Info info;
        const bool finished = !readInfo(partial.get(), id, info, limits_) && info.done;
        if (finished && info.expires > at) continue;
        ::unlinkat(partial.get(), infoName(id).c_str(), 0);
        removed += finished;
    }
    flushDir(partial.get());
    return removed;
}

bool PartialUpload::write(std::string_view data) {
    if (failed_ || finished_) return false;
    std::uint64_t written = 0;
    const std::error_code error = sys::pwriteAll(data_.get(), data, offset_, written);
    offset_ += written;
    unflushed_ += written;
    // Every few MiB the device is set to writing what has arrived, so that the flush before the
    // answer finds little left to write.
    if (unflushed_ >= limits_.writeback) {
        sys::startWriteback(data_.get(), offset_ - unflushed_, unflushed_);
        unflushed_ = 0;
    }
    failed_ = static_cast<bool>(error);
    return !failed_;
}

std::error_code PartialUpload::flush() {
    if (finished_) return {};
    unflushed_ = 0;
    if (auto error = sys::flushData(data_.get())) {
        // After a failed flush a later one may succeed although the pages that failed were never
        // written: what came since the last good flush is cut off, to be sent again, and no more
        // is taken in this request.
        failed_ = true;
        if (!sys::truncateTo(data_.get(), flushed_)) sys::flushData(data_.get());
        offset_ = flushed_;
        return error;
    }
    struct stat st {};
    if (::fstat(data_.get(), &st) != 0) return lastError();
    offset_ = flushed_ = static_cast<std::uint64_t>(st.st_size);
    // Progress moves the expiry on: the data file's modification time is the last progress.
    expires_ = expiresAfter(st, limits_);
    return {};
}

std::error_code PartialUpload::remove() {
    if (finished_)
        ::unlinkat(partialDir_.get(), infoName(id_).c_str(), 0);
    else
        removeFiles(partialDir_.get(), id_);
    return flushDir(partialDir_.get());
}

std::error_code PartialUpload::finish(std::string& storedAs) {
    if (finished_) {
        storedAs = storedAs_;
        return {};
    }
    if (!complete()) return std::make_error_code(std::errc::invalid_argument);
    UploadBatch batch;
    if (auto error = batch.openDirectory(dir_)) return error;
    // The batch names a second descriptor of the data file: this one keeps the lock meanwhile,
    // and should naming fail, the upload is still held as it was.
    auto copy = sys::duplicate(data_.get());
    if (!copy) return copy.error();
    batch.adopt(name_, partialDir_.get(), id_, std::move(*copy));
    if (auto error = batch.storeAll()) return error;
    storedAs_ = batch.files().front().storedAs;
    finished_ = true;
    data_.reset();
    storedAs = storedAs_;
    // Named and on the device: the record now says where, for a client whose last answer was
    // lost. Should that fail, the file is stored all the same, and the old record, whose data is
    // gone, answers as no upload.
    Info info;
    info.length = length_;
    info.metadata = metadata_;
    info.done = true;
    info.storedAs = storedAs_;
    writeInfo(partialDir_.get(), id_, info, true);
    expires_ = now() + limits_.lifetime.count();
    return {};
}

}  // namespace store
