// Routes a request to a handler by path: exact and subtree patterns, path cleaning and its
// redirects, and the "*" target.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/exchange.hpp"

namespace server {

using Handler = std::function<boost::asio::awaitable<void>(http::Exchange&)>;

class Router {
public:
    // A pattern ending in "/" takes its whole subtree; any other pattern only its exact path.
    void handle(std::string pattern, Handler handler);

    // A field every answer to a routed request carries, the router's own answers included, unless
    // the answer sets that field itself. The program's own text: it is written as it is.
    void addAnswerField(std::string name, std::string value);
    std::span<const http::FixedField> answerFields() const { return answerFieldViews_; }

    // What the router does with a request: either a handler to call, or its own answer.
    struct Decision {
        const Handler* handler = nullptr;
        http::Response answer;
        bool close = false;  // the connection ends after the answer
    };
    // Decides, and marks in req the path below the chosen route's prefix (Request::subpath) for
    // its handler. A subtree's prefix must be spelled literally in the path as sent too.
    Decision decide(http::Request& req) const;

    // Carries out the decision made for the exchange's request: calls the handler, or answers.
    boost::asio::awaitable<void> serve(http::Exchange& ex, Decision decision) const;

private:
    struct Route {
        std::string pattern;
        Handler handler;
    };
    std::vector<Route> routes_;
    std::vector<std::pair<std::string, std::string>> answerFields_;
    std::vector<http::FixedField> answerFieldViews_;  // into answerFields_

    const Route* exact(std::string_view path) const;
    // The pattern that is path with a "/" added, if any.
    const Route* exactDirectory(std::string_view path) const;
    const Route* longestSubtree(const std::string& path) const;
};

}  // namespace server
