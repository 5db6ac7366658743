#include "access/token.hpp"
#include "http/router.hpp"
#include "web/handlers.hpp"

namespace web {

bool allowed(const http::Exchange& ex, const dropwell::Settings& settings) {
    return auth::checkToken(ex.request(), settings.token);
}

http::Response forbidden() { return http::textError(403, "forbidden"); }

void registerRoutes(http::Router& router, const dropwell::Settings& settings, const Page& page) {
    router.handle("/", [&settings, &page](http::Exchange& ex) { return handleIndex(ex, settings, page); });
    router.handle("/qr.png", [&settings](http::Exchange& ex) { return handleQR(ex, settings); });
    router.handle("/upload", [&settings](http::Exchange& ex) { return handleUpload(ex, settings); });
    router.handle("/paste", [&settings](http::Exchange& ex) { return handlePaste(ex, settings); });
    router.handle("/files/", [&settings](http::Exchange& ex) { return handleFiles(ex, settings); });
}

}  // namespace web
