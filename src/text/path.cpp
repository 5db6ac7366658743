// Lexical path cleaning and the parts of a name.
#include "text/path.hpp"

#include <vector>

namespace text {

// Works on the text alone. cleanPath keeps a stack of views into the caller's path and joins them
// again at the end; cleanRequestPath roots its input and calls cleanPath only when alreadyClean
// finds something to fix. lastElement and extensionOf return views, so the path given to them must
// outlive the result.
std::string cleanPath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path[0] == '/';
    std::vector<std::string_view> parts;
    std::size_t dotdots = 0;  // leading ".." elements kept in a relative path
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view el = path.substr(i, j - i);
        i = j + 1;
        if (el.empty() || el == ".") continue;
        if (el == "..") {
            // Only a real name is popped; kept ".." elements stay at the bottom. "a/../../b" pops
            // a, keeps the second ".." and gives "../b", while "/../b" drops it and gives "/b".
            if (parts.size() > dotdots) {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(el);
                ++dotdots;
            }
            continue;
        }
        parts.push_back(el);
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

namespace {

// Whether a rooted path is already clean: no empty, "." or ".." element before its end.
bool alreadyClean(std::string_view path) {
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '/') continue;
        std::string_view rest = path.substr(i + 1);
        // A trailing "/" leaves an empty rest and passes, so "/a/" is kept as it stands; "/..a"
        // passes too, as a plain name.
        if (rest.starts_with('/') || rest == "." || rest.starts_with("./") || rest == ".." || rest.starts_with("../"))
            return false;
    }
    return true;
}

}  // namespace

std::string cleanRequestPath(std::string_view path) {
    if (path.empty()) return "/";
    // Most request paths are clean already; skip the rebuilding for them.
    if (path[0] == '/' && alreadyClean(path)) return std::string(path);
    std::string rooted = path[0] == '/' ? std::string(path) : "/" + std::string(path);
    std::string out = cleanPath(rooted);
    // cleanPath dropped the final "/"; the root already is one, so "/a/../" gives "/" and not
    // "//".
    if (rooted.back() == '/' && out != "/") out += '/';
    return out;
}

std::string_view lastElement(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return path;
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view extensionOf(std::string_view name) {
    for (std::size_t i = name.size(); i > 0; --i) {
        char c = name[i - 1];
        // A dot in a directory name is no extension: "a.d/file" gives an empty view.
        if (c == '/') break;
        if (c == '.') return name.substr(i - 1);
    }
    return {};
}

}  // namespace text
