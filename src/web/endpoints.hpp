// The endpoints, the token check in front of them, and what they share.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "http/exchange.hpp"
#include "limits/limits.hpp"
#include "web/settings.hpp"

namespace server {
class Router;
}

namespace auth {
class GuessLimiter;
}

namespace web {

class Page;
class ResumableUploads;

// The resumable uploads of a storage directory and the requests of this process at work on them
// (resumable.cpp).
std::shared_ptr<ResumableUploads> makeResumableUploads(const std::string& dir, const limits::ResumableLimits& limits);

// What the endpoints share, fixed for the whole run: built once when the routes are registered,
// before serving, and only read while serving (but for the resumable uploads, which keep their
// own state safe across the loops).
struct Site {
    Site(const Settings& settings, const Page& page, auth::GuessLimiter* guesses, const limits::Limits& limits = {});

    const Settings& settings;
    // The limits the endpoints hold to, kept here: the caller's record may not outlive the routes.
    const limits::Limits limits;
    // The most bytes an upload, of a form or resumable, may bring: the setting, a negative one
    // allowing nothing.
    std::uint64_t uploadCap;
    const Page& page;
    // Counts failed token checks and slows the addresses that guess; none for drivers that serve
    // requests in memory, where nothing is slowed.
    auth::GuessLimiter* guesses;
    // "?token=" and the token, query-encoded, for links and redirects that must carry it intact.
    std::string tokenQuery;
    // The one owner of the storage directory's resumable uploads.
    std::shared_ptr<ResumableUploads> resumable;
};

// The prefixes of the two routes that serve a tree of addresses, for their registration and for
// the addresses the endpoints give out below them.
inline constexpr std::string_view filesRoute = "/files/";
inline constexpr std::string_view resumableRoute = "/resumable/";

// The endpoints. A request reaches one only once it has passed the token check; each then does
// its work and answers.
boost::asio::awaitable<void> handleIndex(http::Exchange& ex, const Site& site);
boost::asio::awaitable<void> handleQR(http::Exchange& ex, const Site& site);
boost::asio::awaitable<void> handleUpload(http::Exchange& ex, const Site& site);
boost::asio::awaitable<void> handlePaste(http::Exchange& ex, const Site& site);
boost::asio::awaitable<void> handleFiles(http::Exchange& ex, const Site& site);
// Resumable uploads (tus 1.0.0): an upload created by POST "/resumable/", its bytes sent by
// PATCH "/resumable/<id>" from the offset HEAD reports, named like a form upload's file once whole.
boost::asio::awaitable<void> handleResumable(http::Exchange& ex, const Site& site);

// Registers the routes in their order: "/", "/qr.png", "/upload", "/paste", "/files/",
// "/resumable/", each behind the token check. A request that fails it is answered 403 before any of its body is
// read. An address that has guessed too often (counted by `guesses`) waits for its turn before
// its check.
// The endpoints hold to `limits`.
void registerRoutes(server::Router& router, const Settings& settings, const Page& page,
                    auth::GuessLimiter* guesses = nullptr, const limits::Limits& limits = {});

// For answers that hold the token or are reached with it: no cache keeps them.
inline constexpr http::FixedField notStored[] = {{"Cache-Control", "no-store"}};

// The answer after a successful upload or paste: 303 to the page, the token kept.
http::Response redirectHome(const http::Request& req, const Site& site);

}  // namespace web
