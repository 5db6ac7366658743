// Static file serving over a root directory: name mapping below the root, canonical redirects,
// conditional requests, content types, byte ranges (zero-copy through sendfile) and a minimal
// directory listing. Knows nothing of who may ask.
//
// Serving is in two steps: deciding turns the request and the opened file into either a whole
// answer (a redirect, 304, 412, 416, an error) or a plan of which bytes of the file to send, and
// streaming only sends a plan. A small regular file is read whole at opening, for sniffing and
// body at once, and its loop keeps it (smallfiles.hpp): the plan's bytes then go with the header
// in one write.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "files/ranges.hpp"
#include "http/exchange.hpp"

namespace files {

// Fields of constant text the caller's answers carry: `every` on each answer, and `listing`
// instead of them on the answers for a directory without an index page.
struct ServedFields {
    std::span<const http::FixedField> every;
    std::span<const http::FixedField> listing;
};

// Whether a name in the served directory is nobody's file (the storage's own temporaries, say):
// such a name is neither listed nor served, nor reached through as an element of a path.
using HiddenName = bool (*)(std::string_view name);
inline bool nothingHidden(std::string_view) {
    return false;
}

// Serves ex's request from below root. path is the request path as the file handler sees it
// (rooted, any route prefix already taken off); linkQuery is appended to every link of a
// directory listing (such as "?token=...", or "").
boost::asio::awaitable<void> serveFiles(http::Exchange& ex, const std::string& root, std::string_view path,
                                        std::string_view linkQuery, ServedFields fields = {},
                                        HiddenName hidden = nothingHidden);

// What the conditional header fields of a request decide, for an object without entity tag.
struct Conditions {
    unsigned status = 0;       // 304 or 412 to answer at once, 0 to go on
    bool rangeAllowed = true;  // false when If-Range does not hold: the whole object is sent
};

// modified is the object's modification time in whole seconds, nothing when it has none.
Conditions checkConditions(const http::Request& req, std::optional<std::time_t> modified);

// What deciding on a file looks at, as read right after opening it.
struct FileFacts {
    std::uint64_t size = 0;               // what the answer announces, whatever the file does meanwhile
    std::optional<std::time_t> modified;  // whole seconds; nothing when the file has no modification time
};

// Reads the first bytes of the file into buf (as many as fit), for classing its content when its
// name does not tell its type: the count read, or nothing when the file cannot be read at an
// offset. Called at most once, and only then.
using FirstBytesReader = std::function<std::optional<std::size_t>(std::span<char> buf)>;

// Which bytes of the file a planned answer's body holds.
enum class FileBody {
    whole,       // the whole file: range covers it
    oneRange,    // one range: range
    byteranges,  // a multipart body with one part per range of rangeValue
};

// An answer from a file, decided and not yet sent.
struct FilePlan {
    http::Response head;       // status and fields; the body comes from the file
    std::uint64_t length = 0;  // the body's length, announced as its Content-Length
    FileBody body = FileBody::whole;
    ByteRange range;  // the bytes sent, for whole and oneRange
    // For byteranges: the checked Range value (pointing into the request, which outlives the plan)
    // walked again while sending rather than kept as a list, the boundary, and the type each part
    // names. size is the file's size at opening, which each Content-Range names.
    std::string_view rangeValue;
    std::string boundary;
    std::string type;
    std::uint64_t size = 0;
};

using FileAnswer = std::variant<http::Response, FilePlan>;

// Decides the answer to req for the file facts describe, served under name (whose extension
// picks the content type). Reads nothing itself but what firstBytes gives.
FileAnswer decideFile(const http::Request& req, const FileFacts& facts, std::string_view name,
                      const FirstBytesReader& firstBytes);

// Sends a planned answer, reading the body from the file open as fd. Nothing is decided here: a
// failed send, or a file that has become shorter, only ends the answer early.
boost::asio::awaitable<void> streamFile(http::Exchange& ex, int fd, FilePlan plan);

struct ListEntry {
    std::string name;
    bool directory = false;
};

// The listing page: entries sorted by name, one link each.
std::string listingBody(std::vector<ListEntry> entries, std::string_view linkQuery);

// A relative link to name that no browser reads as a scheme or a query.
std::string relativeLink(std::string_view name);

}  // namespace files
