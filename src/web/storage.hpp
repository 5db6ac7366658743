// Storing uploaded files in the storage directory: names that never replace what is there, and
// contents that appear under their name only once they are whole and on the device.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sys/fd.hpp"
#include "sys/staged.hpp"

namespace web {

// The longest name the usual file systems take, in bytes (NAME_MAX).
constexpr std::size_t nameMax = 255;

// The name a file is stored under, from its base name (text::lastElement): for n = 0 the name
// itself, otherwise stem-n.extension, the extension being text::extensionOf
// (photo-1.jpg, README-3, -1.profile). A result longer than nameMax loses the end of its stem,
// cut before a whole UTF-8 character, so that the extension and the number are kept; an extension
// too long to keep is cut like a stem.
std::string storedName(std::string_view name, int n);

class UploadSpool;

// A share of the process's descriptors held by one file's content; given back when dropped.
class DescriptorShare {
public:
    DescriptorShare() = default;
    DescriptorShare(DescriptorShare&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    DescriptorShare& operator=(DescriptorShare&&) = delete;
    ~DescriptorShare() { release(); }

    // Takes one descriptor of the budget: a fraction of the process's limit, the rest left to
    // connections and to the requests' shared spools. False when the budget is spent.
    bool take();
    void release();

    // For tests: sets what is left of the budget; a negative value has it worked out afresh.
    static void setBudget(long left);

private:
    bool held_ = false;
};

// One uploaded file: its name and its content. The content is written into a staged file in the
// storage directory as it arrives, a file of its own or a byte range of the request's spool, so
// that nothing shows under a name until the whole form has been read and the content flushed.
class UploadedFile {
public:
    explicit UploadedFile(std::string name) : name_(std::move(name)) {}
    UploadedFile(UploadedFile&& other) noexcept = default;
    UploadedFile& operator=(UploadedFile&&) = delete;
    UploadedFile(const UploadedFile&) = delete;

    // Adds content; after a failure the rest is dropped.
    void append(std::string_view data);
    // Gives up on the file without trying to place its content.
    void drop(std::error_code reason);

    const std::string& name() const { return name_; }
    std::error_code error() const { return error_; }

private:
    friend class UploadSpool;
    friend class UploadStore;
    void closeFile();

    std::string name_;
    sys::StagedFile own_;  // the content's own file, when it has one
    DescriptorShare share_;
    UploadSpool* spool_ = nullptr;  // otherwise the content is a range of this spool's file
    std::uint64_t offset_ = 0, size_ = 0;
    std::uint64_t written_ = 0;  // bytes the device has been set to writing
    std::error_code error_;
};

// Where the contents of one request's files wait. The first file goes into the spool, which is
// opened before the body is read; each further one gets a file of its own while the process's
// descriptor budget lasts, and shares the spool as a byte range beyond it. A content that is
// all of the spool is named as it is; ranges are copied out when stored.
class UploadSpool {
public:
    UploadSpool() = default;
    UploadSpool(const UploadSpool&) = delete;
    UploadSpool& operator=(const UploadSpool&) = delete;

    // Opens the storage directory and the spool; an error when either cannot be had.
    std::error_code open(const std::string& dir);
    // Whether opening failed for want of descriptors.
    bool outOfDescriptors() const;

    // Makes a place for the next file's content; the files are placed and filled one after another.
    void place(UploadedFile& file);

    int dirFd() const { return dirFd_.get(); }

private:
    friend class UploadedFile;
    friend class UploadStore;

    sys::Fd dirFd_;
    sys::StagedFile file_;
    std::error_code error_;
    std::uint64_t end_ = 0;  // where the next file's range starts
    std::size_t users_ = 0;  // files placed in the spool
};

// Stores the files of one request, one after another, in the storage directory, with blocking
// calls: run it off the event loops. Each file's data is flushed, then the file is given its base
// name when that is free, otherwise the first free numbered name (1, 2, ... with no upper end). A
// name is claimed atomically and anything there (a file, a directory, a symbolic link, a staged
// file's temporary name) counts as taken, so nothing is ever replaced or followed; a file that
// fails is left under no name. The taken names are learnt from one directory read, the first time
// a name is found taken, and kept up to date as files are stored.
class UploadStore {
public:
    // names: the file names of all the files the request will store, for learning only what matters.
    UploadStore(UploadSpool& spool, const std::vector<std::string>& names);
    UploadStore(const UploadStore&) = delete;
    UploadStore& operator=(const UploadStore&) = delete;

    std::error_code save(UploadedFile& file);
    // Flushes the directory once the last file has been named, so that the names survive too.
    std::error_code finish();

private:
    void learnTakenNames();

    UploadSpool& spool_;
    int dirFd_;
    bool named_ = false;                    // some file has been named since the directory was last flushed
    std::unordered_set<std::string> keys_;  // the name families of the request's files
    bool learnt_ = false;
    std::unordered_set<std::string> taken_;      // entries of those families known to be taken
    std::unordered_map<std::string, int> next_;  // per base name, the first number not yet known taken
};

// Stores one file of the spool on its own, flushed, as UploadStore does.
std::error_code saveUpload(UploadSpool& spool, UploadedFile& file);

}  // namespace web
