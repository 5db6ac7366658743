// The five endpoints. Each checks the token first, then does its work, then answers.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/exchange.hpp"
#include "settings.hpp"

namespace http {
class Router;
}

namespace auth {
class GuessLimiter;
}

namespace web {

class Page;

boost::asio::awaitable<void> handleIndex(http::Exchange& ex, const dropwell::Settings& settings, const Page& page);
boost::asio::awaitable<void> handleQR(http::Exchange& ex, const dropwell::Settings& settings);
boost::asio::awaitable<void> handleUpload(http::Exchange& ex, const dropwell::Settings& settings);
boost::asio::awaitable<void> handlePaste(http::Exchange& ex, const dropwell::Settings& settings);
boost::asio::awaitable<void> handleFiles(http::Exchange& ex, const dropwell::Settings& settings);

// Registers the routes in their order: "/", "/qr.png", "/upload", "/paste", "/files/". Failed
// token checks are counted by `guesses`, which slows the addresses that guess (none: nothing is
// slowed, for drivers that serve requests in memory).
void registerRoutes(http::Router& router, const dropwell::Settings& settings, const Page& page,
                    auth::GuessLimiter* guesses = nullptr);

// The token check every handler starts with, and the answer to a request that fails it. An
// address that has guessed too often waits for its turn before its check (GuessLimiter).
boost::asio::awaitable<bool> allowed(const http::Exchange& ex, const dropwell::Settings& settings);
http::Response forbidden();

// For answers that hold the token or are reached with it: no cache keeps them.
inline constexpr http::FixedField notStored[] = {{"Cache-Control", "no-store"}};

// "?token=" and the token, query-encoded, for links and redirects that must carry it intact.
std::string tokenQuery(const dropwell::Settings& settings);

// Removes from the storage directory the temporary files that a save cut off by a crash or a kill
// left there; only names of the program's own temporary pattern are touched.
void removeLeftovers(const std::string& dir);

// The answer after a successful upload or paste: 303 to the page, the token kept.
http::Response redirectHome(const http::Request& req, const dropwell::Settings& settings);

}  // namespace web
