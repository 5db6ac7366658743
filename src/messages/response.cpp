#include "messages/response.hpp"

#include "messages/request.hpp"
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

Response redirect(const Request& req, unsigned status, std::string_view target) {
    Response res;
    res.status = status;
    res.set("Location", text::percentEncode(target, text::isAscii, text::HexCase::lower));
    if (req.method == "GET" || req.method == "HEAD") res.set("Content-Type", "text/html; charset=utf-8");
    if (req.method == "GET" || req.method == "HEAD") {
        std::string body =
            "<a href=\"" + text::escapeHtml(target) + "\">" + std::string(redirectPhrase(status)) + "</a>.\n\n";
        if (req.method == "GET")
            res.body = std::move(body);
        else
            res.headLength = body.size();
    }
    return res;
}

}  // namespace http
