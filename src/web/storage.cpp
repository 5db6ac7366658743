// Naming and storing uploaded files: unnamed files linked into place, or exclusive creation.
#include "web/storage.hpp"

#include <algorithm>

#include "http/path.hpp"
#include "sys/dir.hpp"
#include "sys/file.hpp"
#include "sys/io.hpp"

namespace web {
namespace {

// The entry a candidate name stands for once joined to the storage directory and cleaned:
// empty when it names the directory itself or its parent, which are always taken.
std::string entryName(std::string_view candidate) {
    std::string clean = http::cleanPath(candidate);
    while (!clean.empty() && clean.front() == '/') clean.erase(0, 1);
    if (clean.empty() || clean == "." || clean == ".." || clean.find('/') != std::string::npos) return {};
    return clean;
}

// Whether content without an unnamed file of its own waits in memory instead: where the file
// system has no unnamed files, and where descriptors run out, the body cap bounding what memory
// then holds.
bool meansMemory(sys::UnnamedLack lack) {
    return lack == sys::UnnamedLack::unsupported || lack == sys::UnnamedLack::noDescriptors;
}

bool isNumber(std::string_view s) {
    if (s.empty() || s.size() > 3 || s.front() < '1' || s.front() > '9') return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The family of an entry: its stem, less a trailing "-n" when numbered is set and there is one,
// then "/" (which no entry holds), then its extension. A base name and all its numbered names
// share a family, so a directory read keeps only the entries of the families a request needs.
std::string familyOf(std::string_view entry, bool numbered) {
    auto [stem, extension] = splitExtension(entry);
    if (numbered) {
        auto dash = stem.rfind('-');
        if (dash != std::string_view::npos && isNumber(stem.substr(dash + 1))) stem = stem.substr(0, dash);
    }
    std::string family(stem);
    family += '/';
    family += extension;
    return family;
}

}  // namespace

std::string baseName(std::string_view name) {
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    if (name == "/") return "/";
    auto slash = name.rfind('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    return std::string(name);
}

NameParts splitExtension(std::string_view name) {
    for (std::size_t i = name.size(); i-- > 0;) {
        if (name[i] == '/') break;
        if (name[i] == '.') return {name.substr(0, i), name.substr(i)};
    }
    return {name, {}};
}

std::string numberedName(std::string_view name, int n) {
    auto [stem, extension] = splitExtension(name);
    std::string out(stem);
    out += '-';
    out += std::to_string(n);
    out += extension;
    return out;
}

void UploadedFile::closeFile() {
    file_.close();
}

void UploadedFile::open(const std::string& dir) {
    file_ = sys::UnnamedFile::create(dir, 0666);
    if (file_.valid()) return;
    if (meansMemory(file_.lack()))
        inMemory_ = true;
    else
        error_ = file_.error();
}

void UploadedFile::append(std::string_view data) {
    if (error_) return;
    if (inMemory_) {
        memory_.append(data);
        return;
    }
    if (spool_) {
        // A failed write gives the spool's space from this file on back; no later file of the
        // request is stored anyway.
        if ((error_ = sys::pwriteAll(spool_->file_.fd(), data, offset_, size_))) {
            if (!sys::truncateTo(spool_->file_.fd(), offset_)) size_ = 0;
        }
        spool_->end_ = offset_ + size_;
        return;
    }
    // A failed write gives up the unnamed file, and with it the space it took.
    if ((error_ = sys::writeAll(file_.fd(), data))) closeFile();
}

void UploadedFile::drop(std::error_code reason) {
    closeFile();
    memory_.clear();
    memory_.shrink_to_fit();
    if (!error_) error_ = reason;
}

std::error_code UploadedFile::copyTo(int out) const {
    if (spool_) return sys::copyRange(spool_->file_.fd(), offset_, size_, out);
    return sys::writeAll(out, memory_);
}

void UploadSpool::place(UploadedFile& file) {
    if (own_ < ownFiles) {
        file.open(dir_);
        if (file.file_.valid()) {
            ++own_;
            return;
        }
        // No unnamed file of its own: the content waits in memory, or in the spool if one is open.
        if (file.error_ || !file_.valid()) return;
    } else if (!file_.valid()) {
        file_ = sys::UnnamedFile::create(dir_, 0666);
        if (!file_.valid()) {
            if (meansMemory(file_.lack()))
                file.holdInMemory();
            else
                file.error_ = file_.error();
            return;
        }
    }
    file.inMemory_ = false;
    file.spool_ = this;
    file.offset_ = end_;
}

UploadStore::UploadStore(std::string dir, const std::vector<std::string>& names) : dir_(std::move(dir)) {
    for (const auto& name : names) keys_.insert(familyOf(entryName(numberedName(baseName(name), 1)), true));
}

void UploadStore::learnTakenNames() {
    // Read once: should it fail, candidates are still settled by claiming them, one by one.
    learnt_ = true;
    sys::Fd dir = sys::openDirectory(".", dirFd_.get());
    if (!dir.valid()) return;
    sys::readEntries(dir.get(), sys::Types::asReported, [this](std::string_view name, sys::EntryType) {
        if (keys_.count(familyOf(name, false)) || keys_.count(familyOf(name, true))) taken_.emplace(name);
    });
}

std::error_code UploadStore::save(UploadedFile& file) {
    // Open the file's content: it failed if receiving it failed.
    if (file.error_) return file.error_;
    const std::string name = baseName(file.name_);
    // A name holding NUL would be cut short by every system call: the file system refuses it.
    if (name.find('\0') != std::string::npos) return std::make_error_code(std::errc::invalid_argument);
    if (!dirFd_.valid()) {
        sys::Opened dir = sys::openDirectoryHandle(dir_);
        if (dir.error) return dir.error;
        dirFd_ = std::move(dir.fd);
    }

    // The content as an unnamed file to link into place: the file's own, or a fresh one filled
    // from the spool or memory. Without unnamed files the content is written under its name,
    // created exclusively, and removed again if writing fails.
    sys::UnnamedFile fresh;
    const sys::UnnamedFile* content = file.file_.valid() ? &file.file_ : nullptr;
    if (!content) {
        fresh = sys::UnnamedFile::createAt(dirFd_.get(), 0666);
        if (fresh.valid()) {
            if (auto error = file.copyTo(fresh.fd())) return error;
            content = &fresh;
        } else if (!meansMemory(fresh.lack())) {
            return fresh.error();
        }
    }
    auto claim = [&](const std::string& entry) -> std::error_code {
        // Linking the finished content in fails with EEXIST when anything has the name.
        if (content) return content->link(dirFd_.get(), entry);
        sys::Opened out = sys::createExclusive(dirFd_.get(), entry, 0666);
        if (out.error) return out.error;
        if (auto error = file.copyTo(out.fd.get())) {
            sys::removeFile(dirFd_.get(), entry);
            return error == std::errc::file_exists ? std::make_error_code(std::errc::io_error) : error;
        }
        return {};
    };

    // Numbers before the one a base name last got are known taken: start after it.
    auto resume = next_.find(name);
    for (int n = resume == next_.end() ? 0 : resume->second; n <= 999; ++n) {
        std::string entry = entryName(n == 0 ? name : numberedName(name, n));
        if (entry.empty()) {  // the storage directory itself or its parent, always taken
            if (!learnt_) learnTakenNames();
            continue;
        }
        if (taken_.count(entry)) continue;
        std::error_code error = claim(entry);
        if (!error) {
            taken_.insert(std::move(entry));
            next_[name] = n + 1;
            file.closeFile();
            return {};
        }
        // A taken name, or a numbered one too long for the file system, is passed over.
        if (error == std::errc::file_exists) {
            if (!learnt_) learnTakenNames();
            taken_.insert(std::move(entry));
            continue;
        }
        if (n > 0 && error == std::errc::filename_too_long) continue;
        return error;
    }
    return std::make_error_code(std::errc::file_exists);
}

std::error_code saveUpload(const std::string& dir, UploadedFile& file) {
    UploadStore store(dir, {file.name()});
    return store.save(file);
}

}  // namespace web
