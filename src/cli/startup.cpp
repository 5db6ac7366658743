#include "cli/startup.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "http/path.hpp"
#include "sys/errors.hpp"

namespace cli {

std::string defaultDir(const char* home) {
    if (!home || !*home) return "./dropwell";
    return http::cleanPath(std::string(home) + "/dropwell");
}

std::string makeDirs(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return "mkdir " + path + ": " + sys::errnoText(ENOTDIR);
    }
    // Create the parent first: strip trailing slashes, then the last element.
    std::size_t end = path.size();
    while (end > 0 && path[end - 1] == '/') --end;
    std::size_t slash = end;
    while (slash > 0 && path[slash - 1] != '/') --slash;
    if (slash > 1) {
        if (auto err = makeDirs(path.substr(0, slash - 1)); !err.empty()) return err;
    }
    if (::mkdir(path.c_str(), 0755) != 0) {
        int err = errno;
        // Someone else may have made it meanwhile.
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return "mkdir " + path + ": " + sys::errnoText(err);
    }
    return {};
}

}  // namespace cli
