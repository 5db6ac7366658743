/*
 * Cleans a path on its text alone: a stack of views into the input is pushed and popped per
 * element, then joined. The request form roots the path first, so cleaning cannot climb above "/",
 * then restores the trailing slash that cleaning drops.
 */
#include "http/path.hpp"

#include <vector>

namespace http {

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
            // Only elements above the kept ".." ones can be popped: relative "a/../../b" pops "a",
            // keeps the second ".." and gives "../b".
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

std::string cleanRequestPath(std::string_view path) {
    if (path.empty()) return "/";
    std::string rooted = path[0] == '/' ? std::string(path) : "/" + std::string(path);
    std::string out = cleanPath(rooted);
    if (rooted.back() == '/' && out != "/") out += '/';
    return out;
}

}  // namespace http
