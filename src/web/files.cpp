// The "/files/" route: the stored files, served back to whoever holds the token.
#include "files/fileserver.hpp"
#include "store/hidden.hpp"
#include "web/endpoints.hpp"

namespace web {
namespace {

// A stored page would otherwise run its scripts on the page's own origin, where every address
// holds the token: each answer puts it in a sandbox of its own and keeps browsers to its type.
constexpr http::FixedField sandboxed{"Content-Security-Policy", "sandbox"};
constexpr http::FixedField typeKept{"X-Content-Type-Options", "nosniff"};
constexpr http::FixedField storedFields[] = {sandboxed, typeKept};
// A listing changes with every upload, and is reached with the token.
constexpr http::FixedField listingFields[] = {sandboxed, typeKept, notStored[0]};

}  // namespace

boost::asio::awaitable<void> handleFiles(http::Exchange& ex, const Site& site) {
    // The router gives the path below the route's prefix, or nothing when the path as sent spelled
    // the prefix escaped.
    const auto path = ex.request().subpath();
    if (!path) {
        http::Response res = http::notFound();
        res.fixed = storedFields;
        co_await ex.send(std::move(res));
        co_return;
    }
    // Links in a listing carry the token, so that a browser can follow them.
    co_await files::serveFiles(ex, site.settings.dir, *path, site.tokenQuery, {storedFields, listingFields},
                               store::isPrivateName);
}

}  // namespace web
