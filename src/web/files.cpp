// The "/files/" route: the stored files, served back to whoever holds the token.
#include "files/fileserver.hpp"
#include "web/endpoints.hpp"

namespace web {
namespace {

constexpr std::string_view prefix = "/files/";

// A stored page would otherwise run its scripts on the page's own origin, where every address
// holds the token: each answer puts it in a sandbox of its own and keeps browsers to its type.
constexpr http::FixedField storedFields[] = {{"Content-Security-Policy", "sandbox"},
                                             {"X-Content-Type-Options", "nosniff"}};
// A listing changes with every upload, and is reached with the token.
constexpr http::FixedField listingFields[] = {
    {"Content-Security-Policy", "sandbox"}, {"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-store"}};

}  // namespace

boost::asio::awaitable<void> handleFiles(http::Exchange& ex, const Site& site) {
    // Take off the route's prefix; the path as sent must carry it literally too, so that an
    // escaped spelling of the prefix is not a second way in.
    const http::Request& req = ex.request();
    if (!req.path.starts_with(prefix) || (!req.rawPath.empty() && !req.rawPath.starts_with(prefix))) {
        http::Response res = http::textError(404, "404 page not found");
        res.fixed = storedFields;
        co_await ex.send(std::move(res));
        co_return;
    }
    std::string path = "/";
    path.append(std::string_view(req.path).substr(prefix.size()));

    // Links in a listing carry the token, so that a browser can follow them.
    co_await files::serveFiles(ex, site.settings.dir, path, site.tokenQuery, {storedFields, listingFields});
}

}  // namespace web
