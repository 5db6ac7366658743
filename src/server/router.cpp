#include "server/router.hpp"

#include "text/escape.hpp"
#include "text/path.hpp"

namespace server {

void Router::handle(std::string pattern, Handler handler) {
    routes_.push_back({std::move(pattern), std::move(handler)});
}

void Router::addAnswerField(std::string name, std::string value) {
    answerFields_.emplace_back(std::move(name), std::move(value));
    // The strings may have moved with the vector: point at them afresh.
    answerFieldViews_.clear();
    for (const auto& [n, v] : answerFields_) answerFieldViews_.push_back({n, v});
}

const Router::Route* Router::exact(std::string_view path) const {
    for (const auto& r : routes_)
        if (r.pattern == path) return &r;
    return nullptr;
}

const Router::Route* Router::exactDirectory(std::string_view path) const {
    for (const auto& r : routes_)
        if (r.pattern.size() == path.size() + 1 && r.pattern.back() == '/' && r.pattern.starts_with(path)) return &r;
    return nullptr;
}

const Router::Route* Router::longestSubtree(const std::string& path) const {
    const Route* best = nullptr;
    for (const auto& r : routes_) {
        if (r.pattern.empty() || r.pattern.back() != '/') continue;
        if (path.compare(0, r.pattern.size(), r.pattern) != 0) continue;
        if (!best || r.pattern.size() > best->pattern.size()) best = &r;
    }
    return best;
}

namespace {

// Where the path below pattern begins in the request's path: after an exact pattern, the path's
// end; under a subtree, its last "/", so that what is below stays rooted. A route reached through
// an escaped spelling of its subtree's prefix takes the request but gives nothing below it.
std::size_t subpathAt(const http::Request& req, std::string_view pattern) {
    if (pattern.empty() || pattern.back() != '/') return req.path.size();
    if (!req.rawPath.empty() && !req.rawPath.starts_with(pattern)) return http::Request::belowNothing;
    return pattern.size() - 1;
}

}  // namespace

Router::Decision Router::decide(http::Request& req) const {
    Decision d;
    if (req.target == "*") {
        d.answer.status = req.method == "OPTIONS" ? 200 : 400;
        d.close = d.answer.status == 400;
        return d;
    }
    const bool connect = req.method == "CONNECT";
    const std::string path = connect ? req.path : text::cleanRequestPath(req.path);
    // Only a redirect carries the query on; most requests need no copy of it.
    const auto query = [&req] { return req.rawQuery.empty() ? std::string() : "?" + req.rawQuery; };

    if (!path.empty() && !exact(path)) {
        if (exactDirectory(path)) {
            d.answer = http::redirect(
                req, 301, text::percentEncode(path + "/", text::isPathSafe, text::HexCase::upper) + query());
            return d;
        }
    }
    if (!connect && path != req.path) {
        d.answer =
            http::redirect(req, 301, text::percentEncode(path, text::isPathSafe, text::HexCase::upper) + query());
        return d;
    }
    const Route* r = exact(path);
    if (!r) r = longestSubtree(path);
    if (!r) {
        d.answer = http::notFound();
        return d;
    }
    d.handler = &r->handler;
    req.subpathAt = subpathAt(req, r->pattern);
    return d;
}

namespace {

boost::asio::awaitable<void> answer(http::Exchange& ex, http::Response res) {
    co_await ex.send(std::move(res));
}

}  // namespace

// Not a coroutine itself: a request for a handler runs in the handler's frame alone.
boost::asio::awaitable<void> Router::serve(http::Exchange& ex, Decision decision) const {
    if (decision.handler) return (*decision.handler)(ex);
    if (decision.close) ex.closeAfter();
    return answer(ex, std::move(decision.answer));
}

}  // namespace server
