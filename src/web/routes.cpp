#include "access/token.hpp"
#include "http/router.hpp"
#include "http/urlencode.hpp"
#include "web/handlers.hpp"

namespace web {

bool allowed(const http::Exchange& ex, const dropwell::Settings& settings) {
    return auth::checkToken(ex.request(), settings.token);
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
        query = "?token=" + http::queryEncode(settings.token);
    }
    return query;
}

http::Response redirectHome(const http::Request& req, const dropwell::Settings& settings) {
    return http::redirect(req, 303, "/" + tokenQuery(settings));
}

void registerRoutes(http::Router& router, const dropwell::Settings& settings, const Page& page) {
    // Page and file addresses carry the token: no answer lets a browser pass its address on.
    router.addAnswerField("Referrer-Policy", "no-referrer");
    router.handle("/", [&settings, &page](http::Exchange& ex) { return handleIndex(ex, settings, page); });
    router.handle("/qr.png", [&settings](http::Exchange& ex) { return handleQR(ex, settings); });
    router.handle("/upload", [&settings](http::Exchange& ex) { return handleUpload(ex, settings); });
    router.handle("/paste", [&settings](http::Exchange& ex) { return handlePaste(ex, settings); });
    router.handle("/files/", [&settings](http::Exchange& ex) { return handleFiles(ex, settings); });
}

}  // namespace web
