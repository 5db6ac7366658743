#include "web/handlers.hpp"

namespace web {

boost::asio::awaitable<void> handleUpload(http::Exchange& ex, const dropwell::Settings& settings) {
    if (!allowed(ex, settings)) {
        co_await ex.send(forbidden());
        co_return;
    }
    co_await ex.send(http::textError(501, "not implemented"));
}

}  // namespace web
