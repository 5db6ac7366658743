#include "http/response.hpp"

#include "http/request.hpp"
#include "text/ascii.hpp"
#include "text/escape.hpp"

namespace http {
namespace {

// The reason phrase a redirect's body names: the server sends 301 (a path to clean) and 303 (home
// after a form). The status line takes its phrase from the connection.
std::string_view redirectPhrase(unsigned status) {
    return status == 301 ? "Moved Permanently" : "See Other";
}

}  // namespace

void Response::set(std::string_view name, std::string_view value) {
    for (auto& [k, v] : headers) {
        if (text::equalsIgnoreCase(k, name)) {
            v = value;
            return;
        }
    }
    // Answers carry a handful of fields: room for them at once rather than growth by doubling.
    if (headers.empty()) headers.reserve(8);
    headers.emplace_back(name, value);
}

Response textError(unsigned status, std::string_view message) {
    Response res;
    res.status = status;
    res.set("Content-Type", "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body.reserve(message.size() + 1);
    res.body.append(message);
    res.body += '\n';
    return res;
}

Response notFound() {
    return textError(404, "404 page not found");
}

Response serverBusy() {
    return textError(503, "server busy");
}

Response redirect(const Request& req, unsigned status, std::string_view target) {
    Response res;
    res.status = status;
    // The escaped target is the field's value as it is: moved in, not copied by set().
    res.headers.reserve(8);
    res.headers.emplace_back("Location", text::percentEncode(target, text::isAscii, text::HexCase::lower));
    if (req.method == "GET" || req.method == "HEAD") {
        res.set("Content-Type", "text/html; charset=utf-8");
        const std::string link = text::escapeHtml(target);
        const std::string_view phrase = redirectPhrase(status);
        constexpr std::string_view open = "<a href=\"", middle = "\">", close = "</a>.\n\n";
        const std::size_t length = open.size() + link.size() + middle.size() + phrase.size() + close.size();
        if (req.method == "HEAD") {
            res.headLength = length;
            return res;
        }
        res.body.reserve(length);
        res.body.append(open).append(link).append(middle).append(phrase).append(close);
    }
    return res;
}

}  // namespace http
