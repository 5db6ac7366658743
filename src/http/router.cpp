/*
 * Decides for each request which handler runs or which ready answer is sent, then carries that out
 * on the request's exchange. Patterns are compared with the cleaned path, and redirects are
 * settled before a handler is chosen. HEAD requests go through a wrapper around the exchange, so
 * handlers run the same way for them. Registration takes no lock, so routes must be in place
 * before serving starts.
 */
#include "http/router.hpp"

#include "http/escape.hpp"
#include "http/path.hpp"

namespace http {
namespace {

// Passes everything through to the connection, except that a whole answer to HEAD that knows
// the length of the body GET would get announces that length: HEAD's header fields are GET's.
class HeadExchange final : public Exchange {
public:
    explicit HeadExchange(Exchange& inner) : inner_(inner) {}

    const Request& request() const override { return inner_.request(); }
    boost::asio::awaitable<BodyRead> readBody(std::span<char> buf) override { return inner_.readBody(buf); }
    boost::asio::awaitable<std::error_code> send(Response res) override {
        if (!res.headLength || !res.body.empty()) return inner_.send(std::move(res));
        const std::uint64_t length = *res.headLength;
        return inner_.sendHeader(std::move(res), length);
    }
    boost::asio::awaitable<std::error_code> sendHeader(Response res, std::uint64_t contentLength) override {
        return inner_.sendHeader(std::move(res), contentLength);
    }
    boost::asio::awaitable<std::error_code> write(std::string_view data) override { return inner_.write(data); }
    boost::asio::awaitable<std::error_code> sendFile(int fd, std::uint64_t offset, std::uint64_t count) override {
        return inner_.sendFile(fd, offset, count);
    }
    void closeAfter() override { inner_.closeAfter(); }
    bool answered() const override { return inner_.answered(); }

private:
    Exchange& inner_;
};

boost::asio::awaitable<void> serveDecided(Exchange& ex, Router::Decision d) {
    if (d.handler) {
        co_await (*d.handler)(ex);
        co_return;
    }
    // Has to precede send(), which writes the header and with it the Connection field.
    if (d.close) ex.closeAfter();
    co_await ex.send(std::move(d.answer));
}

}  // namespace

void Router::handle(std::string pattern, Handler handler) {
    routes_.push_back({std::move(pattern), std::move(handler)});
}

const Router::Route* Router::exact(const std::string& path) const {
    for (const auto& r : routes_)
        if (r.pattern == path) return &r;
    return nullptr;
}

// A pattern ending in a slash covers the paths that begin with it: /a/ takes /a/b but not /ab or
// /a. The longest match wins, so /a/b/c goes to /a/b/ rather than /a/; of equal patterns the first
// registered is kept.
const Router::Route* Router::longestSubtree(const std::string& path) const {
    const Route* best = nullptr;
    for (const auto& r : routes_) {
        if (r.pattern.empty() || r.pattern.back() != '/') continue;
        if (path.compare(0, r.pattern.size(), r.pattern) != 0) continue;
        if (!best || r.pattern.size() > best->pattern.size()) best = &r;
    }
    return best;
}

Router::Decision Router::decide(const Request& req) const {
    Decision d;
    if (req.target == "*") {
        d.answer.status = req.method == "OPTIONS" ? 200 : 400;
        d.close = d.answer.status == 400;
        return d;
    }
    const bool connect = req.method == "CONNECT";
    const std::string path = connect ? req.path : cleanRequestPath(req.path);
    const std::string query = req.rawQuery.empty() ? "" : "?" + req.rawQuery;

    // Tested before the cleaned-path redirect, so a path needing both cleaning and a slash takes
    // one redirect, not two. With only /docs/ registered, /docs?x=1 is sent to /docs/?x=1. An
    // empty path is skipped, or it would be redirected to a registered /.
    if (!path.empty() && !exact(path)) {
        if (const Route* r = exact(path + "/"); r) {
            d.answer = redirect(req, 301, escapePath(path + "/") + query);
            return d;
        }
    }
    if (!connect && path != req.path) {
        d.answer = redirect(req, 301, escapePath(path) + query);
        return d;
    }
    const Route* r = exact(path);
    if (!r) r = longestSubtree(path);
    if (!r) {
        d.answer = textError(404, "404 page not found");
        return d;
    }
    // Points into routes_, so the route must stay in place until its handler has finished.
    d.handler = &r->handler;
    return d;
}

boost::asio::awaitable<void> Router::serve(Exchange& ex) const {
    Decision d = decide(ex.request());
    if (ex.request().method == "HEAD") {
        // Lives in this coroutine's frame, which lasts until the awaited handler is done with it.
        HeadExchange head(ex);
        co_await serveDecided(head, std::move(d));
        co_return;
    }
    co_await serveDecided(ex, std::move(d));
}

}  // namespace http
