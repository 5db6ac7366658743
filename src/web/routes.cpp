#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "access/guessing.hpp"
#include "access/token.hpp"
#include "http/router.hpp"
#include "text/escape.hpp"
#include "web/handlers.hpp"

namespace web {
namespace {

// Set once at registration, before serving.
auth::GuessLimiter* limiter = nullptr;

}  // namespace

boost::asio::awaitable<bool> allowed(const http::Exchange& ex, const dropwell::Settings& settings) {
    const http::Request& req = ex.request();
    using Clock = auth::GuessLimiter::Clock;
    if (!limiter || !limiter->penalised(req.source, Clock::now())) {
        const bool ok = auth::checkToken(req, settings.token);
        if (!ok && limiter && auth::presentsToken(req)) limiter->checked(req.source, false, false, Clock::now());
        co_return ok;
    }
    // A request without a token cannot be a guess, and its refusal tells nothing.
    if (!auth::presentsToken(req)) co_return false;
    // Penalised: the check waits for its slot, on this loop, without holding it up.
    auto slot = limiter->reserve(req.source, Clock::now());
    if (!slot) co_return false;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, *slot);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    const bool ok = auth::checkToken(req, settings.token);
    limiter->checked(req.source, ok, true, Clock::now());
    co_return ok;
}

http::Response forbidden() {
    return http::textError(403, "forbidden");
}

std::string tokenQuery(const dropwell::Settings& settings) {
    // Asked for on every file request, with the same token each time: the last one is kept per thread.
    thread_local std::string token;
    thread_local std::string query;
    if (query.empty() || token != settings.token) {
        token = settings.token;
        query = "?token=" + text::percentEncode(settings.token, text::isUnreserved, text::HexCase::lower);
    }
    return query;
}

http::Response redirectHome(const http::Request& req, const dropwell::Settings& settings) {
    return http::redirect(req, 303, "/" + tokenQuery(settings));
}

void registerRoutes(http::Router& router, const dropwell::Settings& settings, const Page& page,
                    auth::GuessLimiter* guesses) {
    limiter = guesses;
    // Page and file addresses carry the token: no answer lets a browser pass its address on.
    router.addAnswerField("Referrer-Policy", "no-referrer");
    router.handle("/", [&settings, &page](http::Exchange& ex) { return handleIndex(ex, settings, page); });
    router.handle("/qr.png", [&settings](http::Exchange& ex) { return handleQR(ex, settings); });
    router.handle("/upload", [&settings](http::Exchange& ex) { return handleUpload(ex, settings); });
    router.handle("/paste", [&settings](http::Exchange& ex) { return handlePaste(ex, settings); });
    router.handle("/files/", [&settings](http::Exchange& ex) { return handleFiles(ex, settings); });
}

}  // namespace web
