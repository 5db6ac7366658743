/*
 * Creates a directory path by recursion: each call has the parent made before its own level and
 * stops at the first failure, leaving the levels already made in place.
 */
#include "cli/startup.hpp"

#include <cerrno>

#include "sys/errors.hpp"
#include "sys/file.hpp"
#include "text/path.hpp"

namespace cli {

std::string defaultDir(const char* home) {
    if (!home || !*home) return "./dropwell";
    return text::cleanPath(std::string(home) + "/dropwell");
}

std::string makeDirs(const std::string& path) {
    switch (sys::pathKind(path, sys::Links::followed)) {
        case sys::PathKind::directory:
            return {};
        case sys::PathKind::other:
            return "mkdir " + path + ": " + sys::errnoText(ENOTDIR);
        case sys::PathKind::none:
            break;
    }
    // Create the parent first: strip trailing slashes, then the last element.
    std::size_t end = path.size();
    while (end > 0 && path[end - 1] == '/') --end;
    // For "/srv/a/b/", end is 8 and slash becomes 7, so the parent is "/srv/a". A slash of 0 or 1
    // means a bare name or a child of the root, with no parent to make.
    std::size_t slash = end;
    while (slash > 0 && path[slash - 1] != '/') --slash;
    if (slash > 1) {
        if (auto err = makeDirs(path.substr(0, slash - 1)); !err.empty()) return err;
    }
    if (auto err = sys::makeDirectory(path, 0755)) {
        // Someone else may have made it meanwhile.
        if (sys::pathKind(path, sys::Links::notFollowed) == sys::PathKind::directory) return {};
        return "mkdir " + path + ": " + sys::errnoText(err.value());
    }
    return {};
}

}  // namespace cli
