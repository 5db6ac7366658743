// Resumable uploads: each a data file and its record in a hidden directory of the storage
// directory, its offset the data file's size once flushed, named like a form upload's file once
// whole; then only its record stays, saying where it went. Every call blocks on the device: run
// them off the event loops.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "limits/limits.hpp"
#include "store/storage.hpp"
#include "sys/errors.hpp"
#include "sys/fd.hpp"
#include "sys/result.hpp"

namespace store {

// Why an upload could not be had.
enum class ResumableError {
    notFound = 1,  // no such upload, or it expired
    locked,        // another request (of this process or another) is at work on it
    tooMany,       // as many incomplete uploads as allowed wait already
    noSpace,       // the device's free space does not cover what incomplete uploads may still bring
    badData,       // what its files hold makes no sense: it is left alone
};

// The category of ResumableError and the message of each value, in order.
constexpr auto errorTexts(ResumableError) {
    return sys::ErrorTexts{"resumable",
                           {"no such upload", "upload in use", "too many unfinished uploads",
                            "not enough space for the upload", "upload data unreadable"}};
}
using sys::make_error_code;

// The key and value pairs of an Upload-Metadata value ("key base64,key2 base64,key3"), values
// decoded; nothing when it is malformed (an empty or repeated key, a key with a space, a value
// that is not base64).
std::optional<std::vector<std::pair<std::string, std::string>>> parseMetadata(std::string_view header);

// The name an upload is to be stored under, from its Upload-Metadata value: its "filename" as a
// StorableName, "upload" when it has none or an empty one. Nothing when the value is malformed or
// the name is one no file can have (a NUL byte): such an upload is refused before anything is
// held for it.
std::optional<StorableName> uploadName(std::string_view metadata);

// An upload opened under its exclusive lock, for appending to it and finishing it. The lock is
// the data file's flock, so a second writer is refused whether it is of this process or another
// on the same directory; it is given up when this is destroyed. A finished upload opens too, as
// its record alone: whole, with nothing more to write, and its stored name to tell.
class PartialUpload {
public:
    PartialUpload() = default;
    PartialUpload(PartialUpload&&) = default;
    PartialUpload& operator=(PartialUpload&&) = default;

    const std::string& id() const { return id_; }
    std::uint64_t length() const { return length_; }
    // The bytes received so far: on the device after opening and after flush().
    std::uint64_t offset() const { return offset_; }
    bool complete() const { return offset_ == length_; }
    // Whether it has been named already; storedAs() is then its name.
    bool finished() const { return finished_; }
    const std::string& storedAs() const { return storedAs_; }
    // When it is removed unless it makes progress.
    std::time_t expires() const { return expires_; }

    // Appends data at the offset; false once a write failed (the bytes before it stay).
    bool write(std::string_view data);
    // Waits until what was written is on the device; the offset is then the data file's size.
    // When the flush fails, the bytes written since the last flush that succeeded are dropped
    // (a later flush could report success without them on the device): the offset goes back.
    std::error_code flush();
    // For a complete upload: names its file in the storage directory by the rules of a form
    // upload (numbered when taken; nothing replaced) under the name it was created with, flushes
    // the directory, then keeps only its record, which says the name. storedAs is the name given.
    // On a failure the data is where it was, to be finished again. A finished upload gives its name.
    std::error_code finish(std::string& storedAs);
    // Removes the upload and its data; of a finished upload only the record goes, never the file.
    std::error_code remove();

private:
    friend class ResumableStore;

    std::string dir_;
    limits::ResumableLimits limits_;
    std::string id_;
    sys::Fd partialDir_;
    sys::Fd data_;
    std::string metadata_;
    StorableName name_;  // to be stored under, until it is
    std::string storedAs_;
    std::uint64_t length_ = 0;
    std::uint64_t offset_ = 0;
    std::uint64_t flushed_ = 0;    // the offset known to be on the device
    std::uint64_t unflushed_ = 0;  // bytes written since the device was last set to writing
    std::time_t expires_ = 0;
    bool failed_ = false;
    bool finished_ = false;
};

// What a status request learns of an upload.
struct PartialStatus {
    std::uint64_t offset = 0;  // bytes on the device
    std::uint64_t length = 0;
    std::string metadata;  // the Upload-Metadata value given at creation, as it was
    std::time_t expires = 0;
    std::string storedAs;  // for a finished upload (also one named by this request): its name
};

// The resumable uploads of one storage directory: one for the process, shared by its loops.
class ResumableStore {
public:
    explicit ResumableStore(std::string dir, const limits::ResumableLimits& limits = {})
        : dir_(std::move(dir)), limits_(limits) {}
    ResumableStore(const ResumableStore&) = delete;
    ResumableStore& operator=(const ResumableStore&) = delete;

    // A new upload of length bytes, to be stored under name (from uploadName), opened and locked,
    // its record (with the Upload-Metadata value, kept as it is) on the device before this
    // returns. tooMany or noSpace when the bounds are reached. Now and then the expired uploads
    // are swept first.
    sys::Result<PartialUpload> create(std::uint64_t length, std::string_view metadata, StorableName name);
    // Opens an upload for appending: notFound, locked. A finished one opens as its record.
    sys::Result<PartialUpload> open(std::string_view id);
    // An upload's flushed offset and what it was created with, told without the lock, also while
    // a writer holds it. An upload found whole (a naming that failed before) is named, when no
    // writer holds it. A finished one tells its length as its offset, and its stored name.
    sys::Result<PartialStatus> status(std::string_view id);
    // Removes an upload and its data; locked while a writer holds it. Of a finished upload only
    // the record goes.
    std::error_code remove(std::string_view id);

    // Removes the uploads without progress for the limits' lifetime, the records of uploads finished
    // as long ago, and what a crash left half made; uploads another request holds are left alone.
    // Gives how many uploads went.
    int sweep();

    // Whether a name is an upload's id: 32 lowercase hexadecimal digits.
    static bool isId(std::string_view name);

private:
    sys::Result<sys::Fd> openPartialDir(bool make) const;
    // Opens an upload; exclusive: under its lock, for writing or removing it.
    sys::Result<PartialUpload> openUpload(std::string_view id, bool exclusive) const;
    std::error_code checkBounds(int partialDir, std::uint64_t length) const;

    std::string dir_;
    limits::ResumableLimits limits_;
    std::atomic<std::time_t> lastSweep_{0};
    // The bounds are checked and a new upload made as one step among this process's creations.
    std::mutex creating_;
};

}  // namespace store
