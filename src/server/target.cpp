#include "server/target.hpp"

#include <algorithm>

#include "text/escape.hpp"

namespace server {

std::error_code parseTarget(std::string_view method, std::string_view target, http::Request& req) {
    req.path.clear();
    req.rawPath.clear();
    req.rawQuery.clear();
    if (target == "*") {
        req.path.assign(1, '*');
        return {};
    }
    if (method == "CONNECT" && (target.empty() || target[0] != '/')) {
        req.host = std::string(target);
        return {};
    }
    std::string_view rest = target;
    if (rest.empty()) return TargetError::malformed;
    if (rest[0] != '/') {
        // Absolute form: scheme "://" authority path.
        auto scheme = rest.find("://");
        if (scheme == std::string_view::npos || scheme == 0) return TargetError::malformed;
        rest.remove_prefix(scheme + 3);
        auto end = rest.find_first_of("/?");
        std::string_view authority = rest.substr(0, end);
        if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
        req.host = std::string(authority);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        req.rawQuery = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    auto decoded = text::percentDecode(rest, false);
    if (!decoded) return TargetError::badEscape;
    req.path = std::move(*decoded);
    // Keep the path as sent when it is not the standard escaping of the decoded path. A path of
    // only characters that escaping leaves alone is its own standard escaping.
    const bool plain = std::all_of(rest.begin(), rest.end(), [](char c) { return text::isPathSafe(c); });
    if (!plain && text::percentEncode(req.path, text::isPathSafe, text::HexCase::upper) != rest)
        req.rawPath = std::string(rest);
    return {};
}

}  // namespace server
