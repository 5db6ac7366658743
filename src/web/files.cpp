// The "/files/" route: the stored files, served back to whoever holds the token.
#include "http/fileserver.hpp"
#include "web/handlers.hpp"

namespace web {
namespace {

constexpr std::string_view prefix = "/files/";

// Form encoding for a query value: unreserved characters pass, every other byte is escaped.
std::string queryEncode(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

boost::asio::awaitable<void> handleFiles(http::Exchange& ex, const dropwell::Settings& settings) {
    // The token first: without it nothing is told about which files exist.
    if (!allowed(ex, settings)) {
        co_await ex.send(forbidden());
        co_return;
    }

    // Take off the route's prefix; the path as sent must carry it literally too, so that an
    // escaped spelling of the prefix is not a second way in.
    const http::Request& req = ex.request();
    if (!req.path.starts_with(prefix) || (!req.rawPath.empty() && !req.rawPath.starts_with(prefix))) {
        co_await ex.send(http::textError(404, "404 page not found"));
        co_return;
    }
    std::string_view rest = std::string_view(req.path).substr(prefix.size());

    // Links in a listing carry the token, so that a browser can follow them.
    const std::string linkQuery = "?token=" + queryEncode(settings.token);
    co_await http::serveFiles(ex, settings.dir, "/" + std::string(rest), linkQuery);
}

}  // namespace web
