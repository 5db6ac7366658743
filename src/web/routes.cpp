// The routes, each behind the token check, and what the endpoints share.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "auth/guessing.hpp"
#include "auth/token.hpp"
#include "server/router.hpp"
#include "web/endpoints.hpp"

namespace web {
namespace {

using Endpoint = boost::asio::awaitable<void> (*)(http::Exchange&, const Site&);

// A refusal ends its connection: a client without the token holds a connection no longer than
// one header and this answer, however it keeps sending.
boost::asio::awaitable<void> refuse(http::Exchange& ex) {
    ex.closeAfter();
    http::Response res = http::textError(403, "forbidden");
    co_await ex.send(std::move(res));
}

// The endpoint, for a request whose token passed: its body may then pause as long as a phone's
// locked screen lasts.
boost::asio::awaitable<void> serve(http::Exchange& ex, const Site& site, Endpoint endpoint) {
    ex.trustBody();
    return endpoint(ex, site);
}

// The check of a request that waits its turn, on this loop, without holding the loop up: until
// `at`, then the endpoint runs if the token is right. reserved: the wait was a penalised
// address's check slot, now given back.
boost::asio::awaitable<void> checkAt(http::Exchange& ex, const Site& site, Endpoint endpoint,
                                     http::Clock::time_point at, bool reserved) {
    const http::Request& req = ex.request();
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, at);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    const bool ok = auth::checkToken(req, site.settings.token);
    site.guesses->checked(req.source, ok, reserved, http::Clock::now());
    if (!ok) {
        co_await refuse(ex);
        co_return;
    }
    co_await serve(ex, site, endpoint);
}

// The token check, then the endpoint for a request that passes it. The check comes before the
// endpoint is started, so no byte of a refused request's body is read and no 100 Continue is
// sent for it. Not a coroutine itself: a request that passes at once runs in the endpoint's
// frame alone.
boost::asio::awaitable<void> checkThenServe(http::Exchange& ex, const Site& site, Endpoint endpoint) {
    const http::Request& req = ex.request();
    if (!site.guesses) return auth::checkToken(req, site.settings.token) ? serve(ex, site, endpoint) : refuse(ex);
    const auto now = http::Clock::now();
    // A request that must wait for its check but holds no token cannot be a guess: it is refused
    // at once, and its refusal tells nothing.
    if (site.guesses->penalised(req.source, now)) {
        if (!auth::presentsToken(req)) return refuse(ex);
        // A penalised address waits for the check slot reserved for it; beyond the few that may
        // wait, it is refused unchecked.
        auto slot = site.guesses->reserve(req.source, now);
        return slot ? checkAt(ex, site, endpoint, *slot, true) : refuse(ex);
    }
    // An address of a network that guesses, neither penalised nor trusted, waits for one of the
    // network's turns; one without a token takes none.
    if (site.guesses->waitsForNetwork(req.source, now)) {
        if (!auth::presentsToken(req)) return refuse(ex);
        auto turn = site.guesses->reserveNetworkTurn(req.source, now);
        return turn ? checkAt(ex, site, endpoint, *turn, false) : refuse(ex);
    }
    if (auth::checkToken(req, site.settings.token)) {
        site.guesses->checked(req.source, true, false, now);
        return serve(ex, site, endpoint);
    }
    if (auth::presentsToken(req)) site.guesses->checked(req.source, false, false, now);
    return refuse(ex);
}

}  // namespace

Site::Site(const Settings& settings, const Page& page, auth::GuessLimiter* guesses, const limits::Limits& limits)
    : settings(settings),
      limits(limits),
      uploadCap(static_cast<std::uint64_t>(std::max<std::int64_t>(settings.maxUpload, 0))),
      page(page),
      guesses(guesses),
      tokenQuery(auth::tokenQuery(settings.token)),
      resumable(makeResumableUploads(settings.dir, limits.resumable)) {}

http::Response redirectHome(const http::Request& req, const Site& site) {
    return http::redirect(req, 303, "/" + site.tokenQuery);
}

void registerRoutes(server::Router& router, const Settings& settings, const Page& page, auth::GuessLimiter* guesses,
                    const limits::Limits& limits) {
    // Shared by the routes' handlers, which the router keeps as long as it serves.
    auto site = std::make_shared<const Site>(settings, page, guesses, limits);
    const auto route = [&router, &site](std::string pattern, Endpoint endpoint) {
        router.handle(std::move(pattern),
                      [site, endpoint](http::Exchange& ex) { return checkThenServe(ex, *site, endpoint); });
    };
    // Page and file addresses carry the token: no answer lets a browser pass its address on.
    router.addAnswerField("Referrer-Policy", "no-referrer");
    route("/", handleIndex);
    route("/qr.png", handleQR);
    route("/upload", handleUpload);
    route("/paste", handlePaste);
    route(std::string(filesRoute), handleFiles);
    route(std::string(resumableRoute), handleResumable);
}

}  // namespace web
