// The parts of the connection that do not depend on its transport.
#include "server/connection.hpp"

#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <ctime>

#include "server/target.hpp"
#include "text/ascii.hpp"
#include "text/date.hpp"

namespace server::connection {
namespace {

// Date headers change once a second; formatting one per answer is wasted work.
const std::string& currentDate() {
    thread_local std::time_t cachedAt = 0;
    thread_local std::string cached;
    std::time_t now = std::time(nullptr);
    if (now != cachedAt) {
        cachedAt = now;
        cached = text::formatHttpDate(now);
    }
    return cached;
}

// A field line whose value this file wrote itself.
void appendOwnField(std::string& out, std::string_view name, std::string_view value) {
    out.append(name).append(": ", 2).append(value).append("\r\n", 2);
}

// A field line; line breaks and NUL bytes in a value (a file name, say) become spaces.
void appendField(std::string& out, std::string_view name, std::string_view value) {
    out.append(name).append(": ", 2);
    std::size_t start = out.size();
    out.append(value);
    // Through a plain pointer: a store through the string's own operator[] makes the compiler
    // reload the string's data pointer for every byte.
    for (char *c = out.data() + start, *end = out.data() + out.size(); c != end; ++c)
        if (static_cast<unsigned char>(*c) <= '\r' && (*c == '\r' || *c == '\n' || *c == '\0')) *c = ' ';
    out.append("\r\n", 2);
}

bool hasField(const http::Response& res, std::string_view name) {
    for (const auto& field : res.headers)
        if (text::equalsIgnoreCase(field.first, name)) return true;
    return false;
}

// A number in decimal, without an allocation.
struct Decimal {
    char digits[24];
    std::size_t size;
    operator std::string_view() const { return {digits, size}; }
};
Decimal decimal(std::uint64_t n) {
    Decimal d{};
    d.size = static_cast<std::size_t>(std::to_chars(d.digits, d.digits + sizeof d.digits, n).ptr - d.digits);
    return d;
}

// Calls `each` with the elements of a comma-separated list in order, read with Beast's token_list:
// empty elements and the blanks around an element are skipped. token_list ends the whole list at
// the first byte no token may hold, so that alone it would read "chunked;x=1" as chunked and
// "gzip;q=1, chunked" as gzip only: an element that is not a single token is passed whole instead
// (blanks trimmed), and the reading goes on after its comma.
template <class Each>
void forEachElement(std::string_view list, Each each) {
    while (!list.empty()) {
        std::string_view last;  // held back: it may begin the element token_list stopped in
        for (std::string_view token : bh::token_list(list)) {
            if (!last.empty()) each(last);
            last = token;
        }
        const std::size_t after = last.empty() ? 0 : static_cast<std::size_t>(last.data() + last.size() - list.data());
        const std::size_t stop = list.find_first_not_of(", \t", after);
        if (stop == std::string_view::npos) {
            if (!last.empty()) each(last);
            return;
        }
        // token_list stopped at `stop`, inside the element that begins after the comma before it.
        const std::size_t comma = list.rfind(',', stop);
        const std::size_t start = comma == std::string_view::npos ? 0 : comma + 1;
        if (!last.empty() && last.data() < list.data() + start) each(last);
        const std::size_t end = std::min(list.find(',', stop), list.size());
        each(text::trim(list.substr(start, end - start)));
        list.remove_prefix(end);
    }
}

// The status of the refusal for a request whose framing the server cannot accept; nothing for a
// framing it reads. A request body is framed by Content-Length or by chunked as its last transfer
// coding; any other framing would let the bytes after the header be read as a body of the wrong
// length, or as a next request.
std::optional<unsigned> checkFraming(const RequestParser& parser) {
    if (parser.codingFields == 0) return std::nullopt;
    // Chunked bodies are an HTTP/1.1 feature; a Content-Length beside them contradicts them.
    if (parser.request.version < 11 || parser.request.header("Content-Length")) return 400;
    std::size_t codings = 0;
    bool chunkedLast = false, chunkedBefore = false;
    forEachElement(parser.codings, [&](std::string_view coding) {
        chunkedBefore = chunkedBefore || chunkedLast;
        chunkedLast = text::equalsIgnoreCase(coding, "chunked");
        ++codings;
    });
    if (!chunkedLast || chunkedBefore) return 400;
    // Codings under the chunked one (gzip, say) are not decoded here.
    if (codings > 1) return 501;
    return std::nullopt;
}

}  // namespace

http::HeaderBudget& sharedHeaderBudget() {
    static http::HeaderBudget budget(http::HeaderLimits{}.sharedBudget);
    return budget;
}

void RequestParser::on_field_impl(bh::field f, beast::string_view name, beast::string_view value, beast::error_code&) {
    request.headers.add(name, value);
    if (f == bh::field::host) ++hostFields;
    if (f == bh::field::transfer_encoding) {
        if (codingFields++ > 0) codings.append(",");
        codings.append(value.data(), value.size());
    }
}

std::optional<unsigned> completeRequest(RequestParser& parser) {
    http::Request& req = parser.request;
    if (auto refused = checkFraming(parser)) return refused;
    if (parseTarget(req.method, req.target, req)) return 400;
    auto host = req.header("Host");
    if ((req.version >= 11 && !host) || parser.hostFields > 1) return 400;
    if (req.host.empty() && host) req.host = std::string(*host);
    return std::nullopt;
}

beast::error_code parseBuffered(beast::flat_buffer& buffer, RequestParser& parser, http::HeaderCharge& charge,
                                const http::Limits& limits) {
    for (;;) {
        const bool partialLine = !parser.got_some() && skipEmptyLines(buffer);
        if (buffer.size() == 0 || partialLine) return bh::error::need_more;
        beast::error_code ec;
        std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (parser.is_header_done()) break;
        if (ec != bh::error::need_more) return ec;
        if (used == 0) {
            // The parser takes a header only once it has ended: every byte buffered is header.
            if (!charge.cover(buffer.size())) return bh::error::header_limit;
            return ec;
        }
    }
    // A large header leaves a large buffer and spare room in the fields: give both back. The
    // fields replace the header's bytes in the charge; the moment both exist lies within one call
    // on this loop, so it is bounded by the header limit per loop and is not charged.
    if (buffer.capacity() > 2 * limits.connection.bodyReadSize) buffer.shrink_to_fit();
    if (parser.request.headers.memory() > limits.header.allowance) parser.request.headers.compact();
    if (!charge.cover(parser.request.headers.memory() + parser.codings.capacity())) return bh::error::header_limit;
    return {};
}

bool skipEmptyLines(beast::flat_buffer& buffer) {
    for (;;) {
        auto data = static_cast<const char*>(buffer.data().data());
        std::size_t n = buffer.size();
        if (n >= 2 && data[0] == '\r' && data[1] == '\n')
            buffer.consume(2);
        else if (n >= 1 && data[0] == '\n')
            buffer.consume(1);
        else
            return n == 1 && data[0] == '\r';
    }
}

// Written by hand: one string and one write are much cheaper than Beast's serializer for
// answers this small.
std::string formatHeader(const http::Response& res, const std::uint64_t* length, bool close, unsigned version,
                         std::span<const http::FixedField> shared) {
    using namespace std::string_view_literals;
    auto reason = bh::obsolete_reason(static_cast<bh::status>(res.status));
    // One allocation: the fields' own sizes plus room for the status line and common fields.
    std::size_t size = 160 + reason.size();
    for (const auto& [name, value] : res.headers) size += name.size() + value.size() + 4;
    for (auto fixed : {res.fixed, shared})
        for (const auto& f : fixed) size += f.name.size() + f.value.size() + 4;
    std::string out;
    out.reserve(size);
    out.append("HTTP/1.1 "sv).append(decimal(res.status)).append(" "sv);
    out.append(reason.data(), reason.size()).append("\r\n"sv);
    for (const auto& [name, value] : res.headers) appendField(out, name, value);
    for (auto fixed : {res.fixed, shared})
        for (const auto& f : fixed)
            if (!hasField(res, f.name)) appendOwnField(out, f.name, f.value);
    appendOwnField(out, "Date"sv, currentDate());
    if (length) appendOwnField(out, "Content-Length"sv, decimal(*length));
    if (close)
        appendOwnField(out, "Connection"sv, "close"sv);
    else if (version == 10)
        appendOwnField(out, "Connection"sv, "keep-alive"sv);
    out.append("\r\n"sv);
    return out;
}

std::string refusal(std::string_view statusLine) {
    std::string line(statusLine);
    return "HTTP/1.1 " + line + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + line;
}

bool malformed(const beast::error_code& ec) {
    return ec.category() == bh::make_error_code(bh::error::bad_target).category() && ec != bh::error::end_of_stream &&
           ec != bh::error::partial_message;
}

}  // namespace server::connection
