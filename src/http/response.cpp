#include "http/response.hpp"

#include "http/escape.hpp"
#include "http/request.hpp"

namespace http {

void Response::set(std::string_view name, std::string_view value) {
    for (auto& [k, v] : headers) {
        if (equalsIgnoreCase(k, name)) {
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

Response redirect(const Request& req, unsigned status, std::string_view target) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string location;
    location.reserve(target.size());
    for (char ch : target) {
        auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80) {
            location += '%';
            location += hex[c >> 4];
            location += hex[c & 15];
        } else {
            location += ch;
        }
    }
    Response res;
    res.status = status;
    res.set("Location", location);
    if (req.method == "GET" || req.method == "HEAD") res.set("Content-Type", "text/html; charset=utf-8");
    if (req.method == "GET" || req.method == "HEAD") {
        std::string body = "<a href=\"" + escapeHtml(target) + "\">" + std::string(reasonPhrase(status)) + "</a>.\n\n";
        if (req.method == "GET")
            res.body = std::move(body);
        else
            res.headLength = body.size();
    }
    return res;
}

std::string_view reasonPhrase(unsigned status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Request Entity Too Large";
        case 416:
            return "Requested Range Not Satisfiable";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        default:
            return "";
    }
}

}  // namespace http
