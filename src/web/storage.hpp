// Storing uploaded files in the storage directory: names that never replace what is there,
// and contents that appear under their name only once they are whole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sys/fd.hpp"
#include "sys/unnamed.hpp"

namespace web {

// The text after the last "/" once trailing "/" are removed; "/" for a name made only of "/".
std::string baseName(std::string_view name);

// From the last "." to the end, when no "/" comes after it: ".gz" for archive.tar.gz, ".profile"
// for .profile, "" for README.
struct NameParts {
    std::string_view stem;
    std::string_view extension;
};
NameParts splitExtension(std::string_view name);

// stem-n.extension: photo-1.jpg, README-3, -1.profile.
std::string numberedName(std::string_view name, int n);

class UploadSpool;

// One uploaded file: its name and its content. The content goes into an unnamed file in the
// storage directory as it arrives (a file of its own, a byte range of a request's shared spool
// file, or memory where the file system has no unnamed files or descriptors run out), so that
// nothing shows up in the directory until the whole form has been read.
class UploadedFile {
public:
    explicit UploadedFile(std::string name) : name_(std::move(name)) {}
    UploadedFile(UploadedFile&& other) noexcept = default;
    UploadedFile& operator=(UploadedFile&&) = delete;
    UploadedFile(const UploadedFile&) = delete;

    // Makes a place for the content in dir: an unnamed file of its own. A failure is kept, and
    // returned when the file is stored.
    void open(const std::string& dir);
    // Holds the content in memory instead, as open does where the file system has no unnamed files.
    void holdInMemory() { inMemory_ = true; }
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
    // Writes the whole content into out, from the shared spool or from memory.
    std::error_code copyTo(int out) const;

    std::string name_;
    sys::UnnamedFile file_;  // the content's own unnamed file, when it has one
    bool inMemory_ = false;
    std::string memory_;
    UploadSpool* spool_ = nullptr;  // the content is a range of this spool's file
    std::uint64_t offset_ = 0, size_ = 0;
    std::error_code error_;
};

// Where the contents of one request's files wait. The first few files get unnamed files of their
// own, linked into place as they are; the rest share one unnamed spool file as byte ranges, copied
// out one at a time when stored. So a request holds a few descriptors however many files it has.
// It must outlive the files placed in it.
class UploadSpool {
public:
    explicit UploadSpool(std::string dir) : dir_(std::move(dir)) {}
    UploadSpool(const UploadSpool&) = delete;
    UploadSpool& operator=(const UploadSpool&) = delete;

    // Makes a place for the next file's content; the files are placed and filled one after another.
    void place(UploadedFile& file);

    static constexpr std::size_t ownFiles = 4;

private:
    friend class UploadedFile;

    std::string dir_;
    std::size_t own_ = 0;  // files given an unnamed file of their own
    sys::UnnamedFile file_;
    std::uint64_t end_ = 0;  // where the next file's range starts
};

// Stores the files of one request, one after another, in the storage directory. Each file is
// given its base name when that is free, otherwise the first free of the numbered names 1 to
// 999. A name is claimed atomically and anything there (a file, a directory, a symbolic link)
// counts as taken, so nothing is ever replaced or followed; on an error no file is left under any
// name. The taken names are learnt from one directory read, the first time a name is found
// taken, and kept up to date as files are stored: a form of many files over a large directory
// costs one read, not one per file.
class UploadStore {
public:
    // names: the file names of all the files the request will store, for learning only what matters.
    UploadStore(std::string dir, const std::vector<std::string>& names);
    UploadStore(const UploadStore&) = delete;
    UploadStore& operator=(const UploadStore&) = delete;

    std::error_code save(UploadedFile& file);

private:
    void learnTakenNames();

    std::string dir_;
    sys::Fd dirFd_;
    std::unordered_set<std::string> keys_;  // the name families of the request's files
    bool learnt_ = false;
    std::unordered_set<std::string> taken_;      // entries of those families known to be taken
    std::unordered_map<std::string, int> next_;  // per base name, the first number not yet known taken
};

// Stores one file on its own, as UploadStore does.
std::error_code saveUpload(const std::string& dir, UploadedFile& file);

}  // namespace web
