// Static file serving over a root directory: name mapping below the root, canonical redirects,
// conditional requests, content types, byte ranges (zero-copy through sendfile) and a minimal
// directory listing. Knows nothing of who may ask.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/exchange.hpp"

namespace http {

// Serves ex's request from below root. path is the request path as the file handler sees it
// (rooted, any route prefix already taken off); linkQuery is appended to every link of a
// directory listing (such as "?token=...", or "").
boost::asio::awaitable<void> serveFiles(Exchange& ex, const std::string& root, std::string_view path,
                                        std::string_view linkQuery);

// What the conditional header fields of a request decide, for an object without entity tag.
struct Conditions {
    unsigned status = 0;       // 304 or 412 to answer at once, 0 to go on
    bool rangeAllowed = true;  // false when If-Range does not hold: the whole object is sent
};

// modified is the object's modification time in whole seconds, nothing when it has none.
Conditions checkConditions(const Request& req, std::optional<std::time_t> modified);

struct ListEntry {
    std::string name;
    bool directory = false;
};

// The listing page: entries sorted by name, one link each.
std::string listingBody(std::vector<ListEntry> entries, std::string_view linkQuery);

// A relative link to name that no browser reads as a scheme or a query.
std::string relativeLink(std::string_view name);

}  // namespace http
