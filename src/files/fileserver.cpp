#include "files/fileserver.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>

#include "files/mime.hpp"
#include "files/ranges.hpp"
#include "files/smallfiles.hpp"
#include "files/sniff.hpp"
#include "http/loop.hpp"
#include "sys/dir.hpp"
#include "sys/errors.hpp"
#include "sys/fd.hpp"
#include "sys/file.hpp"
#include "sys/io.hpp"
#include "sys/log.hpp"
#include "sys/random.hpp"
#include "text/ascii.hpp"
#include "text/date.hpp"
#include "text/escape.hpp"
#include "text/path.hpp"

namespace files {
namespace {

using boost::asio::awaitable;
namespace asio = boost::asio;

http::Response accessDenied() {
    return http::textError(403, "403 Forbidden");
}

// One text for every other failure to open a name or read its metadata, a name holding NUL included.
http::Response serverError() {
    return http::textError(500, "500 Internal Server Error");
}

// The answer to a failed open or metadata read.
http::Response openFailure(std::error_code error) {
    switch (error.value()) {
        case ENOENT:
        case ENOTDIR:
            return http::notFound();
        case EACCES:
        case EPERM:
            return accessDenied();
        case EMFILE:
        case ENFILE:
            return http::serverBusy();
        default:
            return serverError();
    }
}

// A modification time of exactly the epoch is what tools write for "unknown", so it counts as none.
std::optional<std::time_t> modifiedOf(const struct stat& st) {
    if (st.st_mtim.tv_sec == 0 && st.st_mtim.tv_nsec == 0) return std::nullopt;
    return st.st_mtim.tv_sec;
}

// A 301 to a target relative to the request, keeping the query so that a token in it survives.
http::Response localRedirect(const http::Request& req, std::string target) {
    if (!req.rawQuery.empty()) target += "?" + req.rawQuery;
    http::Response res;
    res.status = 301;
    res.set("Location", target);
    return res;
}

bool getOrHead(const http::Request& req) {
    return req.method == "GET" || req.method == "HEAD";
}

enum class Cond { none, holds, fails };

// Whether a comma-separated list of entity tags holds "*"; no object here has a tag of its own.
bool listHasStar(std::string_view list) {
    for (;;) {
        auto comma = list.find(',');
        if (text::trim(list.substr(0, comma)) == "*") return true;
        if (comma == std::string_view::npos) return false;
        list.remove_prefix(comma + 1);
    }
}

std::string_view field(const http::Request& req, std::string_view name) {
    auto v = req.header(name);
    return v ? *v : std::string_view{};
}

Cond ifMatch(const http::Request& req) {
    auto v = field(req, "If-Match");
    if (v.empty()) return Cond::none;
    return listHasStar(v) ? Cond::holds : Cond::fails;
}

Cond ifUnmodifiedSince(const http::Request& req, std::optional<std::time_t> modified) {
    auto v = field(req, "If-Unmodified-Since");
    if (v.empty() || !modified) return Cond::none;
    auto t = text::parseHttpDate(v);
    if (!t) return Cond::none;
    return *modified <= *t ? Cond::holds : Cond::fails;
}

Cond ifNoneMatch(const http::Request& req) {
    auto v = field(req, "If-None-Match");
    if (v.empty()) return Cond::none;
    return listHasStar(v) ? Cond::fails : Cond::holds;
}

Cond ifModifiedSince(const http::Request& req, std::optional<std::time_t> modified) {
    if (!getOrHead(req)) return Cond::none;
    auto v = field(req, "If-Modified-Since");
    if (v.empty() || !modified) return Cond::none;
    auto t = text::parseHttpDate(v);
    if (!t) return Cond::none;
    return *modified <= *t ? Cond::fails : Cond::holds;
}

Cond ifRange(const http::Request& req, std::optional<std::time_t> modified) {
    if (!getOrHead(req)) return Cond::none;
    auto v = field(req, "If-Range");
    if (v.empty()) return Cond::none;
    // An entity tag never matches: nothing here has one.
    if (v.front() == '"' || v.substr(0, 3) == "W/\"") return Cond::fails;
    if (!modified) return Cond::fails;
    auto t = text::parseHttpDate(v);
    return t && *t == *modified ? Cond::holds : Cond::fails;
}

// A boundary no file is likely to hold; a fixed one in the (practically unseen) case that the
// random source fails.
std::string randomBoundary() {
    std::string boundary = sys::randomHex(30);
    return boundary.empty() ? "3d6b9a0e5c8f4a1b7e2d0c9f8a6b5e4d3c2b1a0f9e8d7c6b5a4f3e2d1c0b" : boundary;
}

void appendDecimal(std::string& out, std::uint64_t n) {
    char digits[20];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

// "bytes first-last/size", appended without temporaries: it is made once for every range.
void appendContentRange(std::string& out, const ByteRange& r, std::uint64_t size) {
    out.append("bytes ");
    appendDecimal(out, r.start);
    out += '-';
    appendDecimal(out, r.start + r.length - 1);
    out += '/';
    appendDecimal(out, size);
}

std::string contentRange(const ByteRange& r, std::uint64_t size) {
    std::string out;
    out.reserve(6 + 3 * 20 + 2);
    appendContentRange(out, r, size);
    return out;
}

// The head of one part of a multipart/byteranges body, into out (whose room is reused).
void partHead(std::string& out, bool firstPart, std::string_view boundary, const ByteRange& r, std::uint64_t size,
              std::string_view type) {
    out.assign(firstPart ? "--" : "\r\n--");
    out.append(boundary).append("\r\nContent-Range: ");
    appendContentRange(out, r, size);
    out.append("\r\nContent-Type: ").append(type).append("\r\n\r\n");
}

// The end of a multipart/byteranges body.
void appendClosing(std::string& out, std::string_view boundary) {
    out.append("\r\n--").append(boundary).append("--\r\n");
}

std::uint64_t closingLength(std::string_view boundary) {
    return boundary.size() + 8;
}

// A window onto the file for small ranges, so that many of them close together cost one read
// rather than one each. Only offsets within the size read at opening are asked for.
class FileWindow {
public:
    FileWindow(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

    // Appends count bytes from offset; false when the file has become too short to hold them.
    bool append(std::string& out, std::uint64_t offset, std::size_t count) {
        if (offset < start_ || offset - start_ + count > bytes_.size()) fill(offset);
        if (offset < start_ || offset - start_ + count > bytes_.size()) return false;
        out.append(bytes_, static_cast<std::size_t>(offset - start_), count);
        return true;
    }

private:
    static constexpr std::size_t windowSize = std::size_t{64} * 1024;

    void fill(std::uint64_t offset) {
        // A read that fails leaves the window short, and the range asked for is then missing.
        bytes_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(windowSize, size_ - offset)));
        std::error_code ignored;
        bytes_.resize(sys::preadAll(fd_, bytes_.data(), bytes_.size(), offset, ignored));
        start_ = offset;
    }

    int fd_;
    std::uint64_t size_;
    std::uint64_t start_ = 0;
    std::string bytes_;
};

// Reads the file's first bytes into buf: the count, or nothing when it cannot be read at an offset.
std::optional<std::size_t> readFirstBytes(int fd, std::span<char> buf) {
    std::error_code error;
    std::size_t got = sys::preadAll(fd, buf.data(), buf.size(), 0, error);
    if (error == std::errc::invalid_seek) return std::nullopt;
    return got;
}

// The Last-Modified text of a time: a file asked for again and again has the same one, so the
// last formatted is kept per thread.
const std::string& modifiedText(std::time_t t) {
    thread_local std::optional<std::time_t> cachedFor;
    thread_local std::string cached;
    if (cachedFor != t) {
        cached = text::formatHttpDate(t);
        cachedFor = t;
    }
    return cached;
}

http::Response invalidRange() {
    return http::textError(416, "invalid range");
}

http::Response noRangeOverlaps(std::uint64_t size) {
    http::Response res = http::textError(416, "invalid range: failed to overlap");
    res.set("Content-Range", "bytes */" + std::to_string(size));
    return res;
}

// Sniffing reads at an offset, which leaves nothing to rewind; a file that has no offsets cannot
// be read again from its start, and so cannot be served.
http::Response cannotSeek() {
    return http::textError(500, "seeker can't seek");
}

// The length of the multipart body of the ranges of rangeValue. Each part's head is formatted
// as it is needed, into one reused string, so that many parts cost no memory each.
std::uint64_t byterangesLength(std::string_view rangeValue, std::uint64_t size, std::string_view boundary,
                               std::string_view type) {
    std::string head;
    std::uint64_t total = 0;
    bool firstPart = true;
    RangeCursor measure(rangeValue, size);
    while (auto r = measure.next()) {
        partHead(head, firstPart, boundary, *r, size, type);
        firstPart = false;
        total = addSaturating(total, addSaturating(head.size(), r->length));
    }
    return addSaturating(total, closingLength(boundary));
}

// Sends a byteranges plan: the header, then (but to HEAD) one part per range.
awaitable<void> sendByteranges(http::Exchange& ex, int fd, FilePlan plan) {
    // Awaited apart from the test of its outcome, as in streamFile.
    auto error = co_await ex.sendHeader(std::move(plan.head), plan.length);
    if (error || ex.request().method == "HEAD") co_return;

    // Heads and small pieces of the file gather in one buffer, so that many small ranges cost a
    // few large writes rather than two system calls each; larger pieces go straight from the file.
    // Between writes the coroutine lets the other connections of its loop run, so that one answer
    // of many parts cannot hold them up while the client takes it as fast as it is made.
    constexpr std::size_t flushAt = std::size_t{64} * 1024;
    constexpr std::uint64_t copyUpTo = std::uint64_t{4} * 1024;
    std::string head;
    std::string out;
    out.reserve(flushAt + copyUpTo + 512);
    FileWindow window(fd, plan.size);
    bool firstPart = true;
    RangeCursor sending(plan.rangeValue, plan.size);
    while (auto r = sending.next()) {
        partHead(head, firstPart, plan.boundary, *r, plan.size, plan.type);
        firstPart = false;
        out += head;
        if (r->length <= copyUpTo) {
            // A file that has become shorter ends the answer early, as sendFile would.
            if (!window.append(out, r->start, static_cast<std::size_t>(r->length))) {
                co_await ex.write(out);
                co_return;
            }
        } else {
            if (co_await ex.write(out)) co_return;
            out.clear();
            if (co_await ex.sendFile(fd, r->start, r->length)) co_return;
        }
        if (out.size() >= flushAt) {
            if (co_await ex.write(out)) co_return;
            out.clear();
            co_await http::letOthersRun();
        }
    }
    appendClosing(out, plan.boundary);
    co_await ex.write(out);
}

// Reads a directory's entries; a symbolic link counts as a link, not as what it points to. Hidden
// names (files still being written, the place of incomplete uploads) are not shown.
std::error_code readEntries(int fd, HiddenName hidden, std::vector<ListEntry>& out) {
    return sys::readEntries(fd, sys::Types::resolved, [&](std::string_view name, sys::EntryType type) {
        if (!hidden(name)) out.push_back({std::string(name), type == sys::EntryType::directory});
    });
}

// Whether an element of a cleaned path is a hidden name: such names exist for nobody, under any
// method.
bool namesHidden(std::string_view path, HiddenName hidden) {
    while (!path.empty()) {
        const auto slash = path.find('/');
        if (hidden(path.substr(0, slash))) return true;
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return false;
}

// The answer for a directory open as fd: 304, its listing, or the error of reading it.
http::Response listDirectory(const http::Request& req, int fd, const struct stat& st, const std::string& fullPath,
                             std::string_view linkQuery, HiddenName hidden) {
    auto modified = modifiedOf(st);
    http::Response res;
    if (ifModifiedSince(req, modified) == Cond::fails) {
        res.status = 304;
        return res;
    }
    if (modified) res.set("Last-Modified", text::formatHttpDate(*modified));

    std::vector<ListEntry> entries;
    if (auto ec = readEntries(fd, hidden, entries)) {
        sys::logLine("http: error reading directory: readdirent " + fullPath + ": " + sys::errnoText(ec.value()));
        return http::textError(500, "Error reading directory");
    }
    res.set("Content-Type", "text/html; charset=utf-8");
    res.body = listingBody(std::move(entries), linkQuery);
    return res;
}

// Where a request path leads below the root, found from the text alone. Filled in place: the
// views may point into the strings it holds.
struct Place {
    std::string rooted;            // the request path when it came without its leading "/"
    std::string cleaned;           // the name when the request path was not its own cleaned form
    std::string_view requestPath;  // rooted
    std::string_view name;         // cleaned, rooted
    std::string* fullPath = nullptr;
    HiddenName hidden = nothingHidden;  // names of the directory that are nobody's file
};

// Whether a rooted path is its own cleaned form: no empty, "." or ".." element, no "/" at its end.
bool isClean(std::string_view path) {
    if (path == "/") return true;
    if (path.back() == '/') return false;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '/') continue;
        const std::string_view rest = path.substr(i + 1);
        if (rest.starts_with('/') || rest == "." || rest.starts_with("./") || rest == ".." || rest.starts_with("../"))
            return false;
    }
    return true;
}

// The path names below root and whose own name to serve, or the answer the path alone decides.
std::optional<http::Response> locate(const http::Request& req, const std::string& root, std::string_view path,
                                     Place& place) {
    if (path.empty() || path.front() != '/') {
        place.rooted = "/" + std::string(path);
        place.requestPath = place.rooted;
    } else {
        place.requestPath = path;
    }
    // A directory's index page has one address: the directory's.
    constexpr std::string_view index = "/index.html";
    if (place.requestPath.ends_with(index)) return localRedirect(req, "./");

    // The cleaned name can never climb above the root; a NUL byte would cut the name short.
    if (place.requestPath.find('\0') != std::string_view::npos) return serverError();
    if (isClean(place.requestPath)) {
        place.name = place.requestPath;
    } else {
        place.cleaned = text::cleanPath(place.requestPath);
        place.name = place.cleaned;
    }
    if (namesHidden(place.name, place.hidden)) return http::notFound();
    // Used only until the answer is decided, before anything else runs on the loop: one string
    // per thread spares each request its own.
    thread_local std::string fullPath;
    fullPath.assign(root.empty() ? std::string_view(".") : std::string_view(root)).append(place.name);
    place.fullPath = &fullPath;
    return std::nullopt;
}

// What is decided for a request path: the answer, the open file a plan reads from, and the file
// read whole when it is small, which a plan's body comes from instead.
struct Decision {
    FileAnswer answer;
    sys::Fd file;
    bool listing = false;
    std::shared_ptr<const SmallFile> kept = nullptr;
};

// Decides on a file read whole, from its bytes.
FileAnswer decideKept(const http::Request& req, const SmallFile& file, std::string_view name) {
    return decideFile(req, file.facts, name, [&file](std::span<char> buf) -> std::optional<std::size_t> {
        return file.bytes.copy(buf.data(), buf.size());
    });
}

// Reads the regular file open as fd whole, once for sniffing and body: nothing when it cannot be
// read, or has become shorter than its size at opening.
std::shared_ptr<SmallFile> readSmall(int fd, const FileFacts& facts, std::string_view name,
                                     std::span<const http::FixedField> every) {
    auto file = std::make_shared<SmallFile>();
    file->bytes.resize(static_cast<std::size_t>(facts.size));
    std::error_code error;
    if (sys::preadAll(fd, file->bytes.data(), file->bytes.size(), 0, error) != file->bytes.size() || error)
        return nullptr;
    file->facts = facts;
    file->type = typeByExtension(text::extensionOf(name));
    if (file->type.empty()) file->type = sniffContentType(std::string_view(file->bytes).substr(0, sniffLength));
    if (facts.modified) file->modifiedText = modifiedText(*facts.modified);
    if (every.size() <= file->plainFields.size() - 3) {
        auto& f = file->plainFields;
        std::size_t& n = file->plainCount;
        if (facts.modified) f[n++] = {"Last-Modified", file->modifiedText};
        f[n++] = {"Accept-Ranges", "bytes"};
        f[n++] = {"Content-Type", file->type};
        for (const auto& field : every) f[n++] = field;
        file->every = every;
    }
    return file;
}

// keepAs names the file for the loop's small files, when the request path names the file itself;
// before is the real time before its status was read.
Decision decideFileAt(const http::Request& req, sys::OpenedFile&& opened, std::string_view name,
                      const std::string* keepAs, std::chrono::system_clock::time_point before,
                      std::span<const http::FixedField> every) {
    const int fd = opened.fd.get();
    FileFacts facts;
    // The size read at opening is what the answer announces, whatever happens to the file meanwhile.
    facts.size = static_cast<std::uint64_t>(std::max<off_t>(opened.st.st_size, 0));
    facts.modified = modifiedOf(opened.st);
    if (S_ISREG(opened.st.st_mode) && facts.size <= SmallFiles::largestFile) {
        if (auto file = readSmall(fd, facts, name, every)) {
            if (keepAs) loopFiles().keep(*keepAs, file, opened.st, before);
            return {decideKept(req, *file, name), std::move(opened.fd), false, std::move(file)};
        }
    }
    return {decideFile(req, facts, name, [fd](std::span<char> buf) { return readFirstBytes(fd, buf); }),
            std::move(opened.fd)};
}

// Opens what the place names and decides the answer. What is opened stays open with a plan,
// which reads from it.
Decision decidePath(const http::Request& req, const Place& place, std::string_view linkQuery,
                    std::span<const http::FixedField> every) {
    const std::string& fullPath = *place.fullPath;
    const auto before = std::chrono::system_clock::now();
    // The descriptor closes on every way out of a request, errors and cut-off coroutines included.
    auto opened = sys::openForReading(fullPath);
    if (!opened) return {openFailure(opened.error()), {}};
    sys::OpenedFile& obj = *opened;

    // One address per object: directories end in "/", nothing else does. The target is
    // escaped, so that a name holding "?", "#" or control bytes still names itself.
    const std::string_view requestPath = place.requestPath;
    const bool isDir = S_ISDIR(obj.st.st_mode);
    const bool slash = requestPath.back() == '/';
    if (isDir && !slash)
        return {localRedirect(req, relativeLink(std::string(text::lastElement(requestPath)) + "/")), {}};
    if (!isDir && slash)
        return {localRedirect(req, "../" + text::percentEncode(text::lastElement(requestPath), text::isPathSafe,
                                                               text::HexCase::upper)),
                {}};

    if (!isDir) return decideFileAt(req, std::move(obj), place.name, &fullPath, before, every);
    auto page = sys::openForReading(fullPath + (place.name == "/" ? "" : "/") + "index.html");
    if (page && !S_ISDIR(page->st.st_mode))
        return decideFileAt(req, std::move(*page), "index.html", nullptr, before, every);
    return {listDirectory(req, obj.fd.get(), obj.st, fullPath, linkQuery, place.hidden), {}, true};
}

// Whether a request asks for the whole file as it is, with no condition and no range: the answer
// is then known from a kept file without deciding.
bool plainRequest(const http::Request& req) {
    static constexpr std::string_view asking[] = {"Range",         "If-Range",          "If-Match",
                                                  "If-None-Match", "If-Modified-Since", "If-Unmodified-Since"};
    return !req.headers.hasAny(asking);
}

// What serveFiles sends: the decision's answer, or its plan; with `body` set (bytes of the kept
// file), the answer's body, or the plan's instead of streaming it.
struct Outcome {
    Decision decision;
    std::optional<std::string_view> body;
    std::string ownBody;  // a whole answer's own body, while it is sent
};

// Decides what a request is answered with, and where its body comes from.
void decideRequest(const http::Request& req, const std::string& root, std::string_view path, std::string_view linkQuery,
                   ServedFields fields, HiddenName hidden, Outcome& out) {
    Place place;
    place.hidden = hidden;
    if (auto answer = locate(req, root, path, place)) {
        answer->fixed = fields.every;
        out.decision.answer = std::move(*answer);
        return;
    }

    // A small file read before and unchanged since is answered from memory. A path ending in "/"
    // is left to the redirect below, and several ranges to the file.
    Decision& decision = out.decision;
    if (place.requestPath.back() != '/') decision.kept = loopFiles().find(*place.fullPath);
    const SmallFile* kept = decision.kept.get();
    if (kept && kept->every.data() == fields.every.data() && kept->every.size() == fields.every.size() &&
        plainRequest(req)) {
        auto& res = std::get<http::Response>(decision.answer);
        res.fixed = std::span(kept->plainFields.data(), kept->plainCount);
        out.body = kept->bytes;
        return;
    }
    if (kept) decision.answer = decideKept(req, *kept, place.name);
    auto* plan = std::get_if<FilePlan>(&decision.answer);
    if (!kept || (plan && plan->body == FileBody::byteranges)) {
        decision = decidePath(req, place, linkQuery, fields.every);
        plan = std::get_if<FilePlan>(&decision.answer);
    }
    if (!plan) {
        std::get<http::Response>(decision.answer).fixed = decision.listing ? fields.listing : fields.every;
        return;
    }
    plan->head.fixed = fields.every;
    if (decision.kept && plan->body != FileBody::byteranges)
        out.body = std::string_view(decision.kept->bytes).substr(plan->range.start, plan->length);
}

}  // namespace

Conditions checkConditions(const http::Request& req, std::optional<std::time_t> modified) {
    Conditions c;
    Cond pre = ifMatch(req);
    if (pre == Cond::none) pre = ifUnmodifiedSince(req, modified);
    if (pre == Cond::fails) {
        c.status = 412;
        return c;
    }
    switch (ifNoneMatch(req)) {
        case Cond::fails:
            c.status = getOrHead(req) ? 304 : 412;
            return c;
        case Cond::none:
            if (ifModifiedSince(req, modified) == Cond::fails) {
                c.status = 304;
                return c;
            }
            break;
        case Cond::holds:
            break;
    }
    c.rangeAllowed = ifRange(req, modified) != Cond::fails;
    return c;
}

std::string relativeLink(std::string_view name) {
    std::string link = text::percentEncode(name, text::isPathSafe, text::HexCase::upper);
    // "a:b" would read as a URL with the scheme "a".
    auto firstSlash = link.find('/');
    if (link.substr(0, firstSlash).find(':') != std::string::npos) link.insert(0, "./");
    return link;
}

std::string listingBody(std::vector<ListEntry> entries, std::string_view linkQuery) {
    std::sort(entries.begin(), entries.end(), [](const ListEntry& a, const ListEntry& b) { return a.name < b.name; });
    std::string body = "<pre>\n";
    for (const auto& e : entries) {
        std::string name = e.directory ? e.name + "/" : e.name;
        // The link is HTML too: an "&" that escaping a path leaves would start an entity.
        body += "<a href=\"";
        body += text::escapeHtml(relativeLink(name));
        body += linkQuery;
        body += "\">";
        body += text::escapeHtml(name);
        body += "</a>\n";
    }
    body += "</pre>\n";
    return body;
}

FileAnswer decideFile(const http::Request& req, const FileFacts& facts, std::string_view name,
                      const FirstBytesReader& firstBytes) {
    http::Response res;
    // Set before the conditions are tested, so that 304 and 412 carry it.
    if (facts.modified) res.set("Last-Modified", modifiedText(*facts.modified));

    Conditions cond = checkConditions(req, facts.modified);
    if (cond.status) {
        res.status = cond.status;
        return res;
    }

    std::string_view type = typeByExtension(text::extensionOf(name));
    if (type.empty()) {
        char buf[sniffLength];
        auto got = firstBytes(buf);
        if (!got) return cannotSeek();
        type = sniffContentType(std::string_view(buf, *got));
    }

    // A first walk over the Range value checks it and measures it; the ranges are not kept, so
    // a value of many parts costs no memory per part.
    const std::uint64_t size = facts.size;
    std::string_view rangeValue;
    std::uint64_t count = 0, asked = 0;
    ByteRange first;
    if (auto range = req.header("Range"); range && cond.rangeAllowed) {
        RangeCursor cursor(*range, size);
        while (auto r = cursor.next()) {
            if (count++ == 0) first = *r;
            asked = addSaturating(asked, r->length);
        }
        if (cursor.error() == RangeError::invalid) return invalidRange();
        if (cursor.error() == RangeError::noOverlap) return noRangeOverlaps(size);
        // Asking for more than the file holds is either a mistake or an attempt to multiply the
        // answer: send the file once instead.
        if (asked <= size) rangeValue = *range;
    }

    FilePlan plan;
    plan.size = size;
    res.set("Accept-Ranges", "bytes");
    if (rangeValue.empty() || count == 0) {
        res.set("Content-Type", type);
        plan.head = std::move(res);
        plan.length = size;
        plan.range = {0, size};
        return plan;
    }

    res.status = 206;
    if (count == 1) {
        // A field no answer has yet: moved in rather than copied by set().
        res.headers.emplace_back("Content-Range", contentRange(first, size));
        res.set("Content-Type", type);
        plan.head = std::move(res);
        plan.length = first.length;
        plan.body = FileBody::oneRange;
        plan.range = first;
        return plan;
    }

    // Several ranges: a multipart body, measured here by a second walk and sent by a third.
    plan.boundary = randomBoundary();
    plan.length = byterangesLength(rangeValue, size, plan.boundary, type);
    res.set("Content-Type", "multipart/byteranges; boundary=" + plan.boundary);
    plan.head = std::move(res);
    plan.body = FileBody::byteranges;
    plan.rangeValue = rangeValue;
    plan.type = type;
    return plan;
}

// Bodies up to this size are read into the answer rather than sent from the file.
constexpr std::uint64_t smallBody = std::uint64_t{16} * 1024;

awaitable<void> streamFile(http::Exchange& ex, int fd, FilePlan plan) {
    if (plan.body == FileBody::byteranges) {
        co_await sendByteranges(ex, fd, std::move(plan));
        co_return;
    }
    // A small body goes with its header in one send: one pass through the network stack instead
    // of two. A file that has become shorter is sent as below, cut short.
    if (plan.length > 0 && plan.length <= smallBody && ex.request().method != "HEAD") {
        plan.head.body.resize(plan.length);
        std::error_code readError;
        std::size_t got = sys::preadAll(fd, plan.head.body.data(), plan.length, plan.range.start, readError);
        if (got == plan.length) {
            co_await ex.send(std::move(plan.head));
            co_return;
        }
        plan.head.body.clear();
    }
    // Awaited apart from the test of its outcome: GCC 12 builds a broken coroutine frame for an
    // answer passed by value to a co_await inside an if condition.
    auto error = co_await ex.sendHeader(std::move(plan.head), plan.length);
    if (error) co_return;
    if (plan.length > 0) co_await ex.sendFile(fd, plan.range.start, plan.length);
}

awaitable<void> serveFiles(http::Exchange& ex, const std::string& root, std::string_view path,
                           std::string_view linkQuery, ServedFields fields, HiddenName hidden) {
    Outcome out;
    decideRequest(ex.request(), root, path, linkQuery, fields, hidden, out);
    auto* plan = std::get_if<FilePlan>(&out.decision.answer);
    if (plan && !out.body) {
        co_await streamFile(ex, out.decision.file.get(), std::move(*plan));
        co_return;
    }
    // One send for every whole answer, its body held here: a coroutine's frame keeps a slot for
    // each call it awaits, and a small frame is recycled rather than allocated.
    auto& head = plan ? plan->head : std::get<http::Response>(out.decision.answer);
    if (!out.body) {
        out.ownBody = std::move(head.body);
        out.body = out.ownBody;
    }
    co_await ex.sendWith(std::move(head), *out.body);
}

}  // namespace files
