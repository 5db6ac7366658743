// A do-nothing endpoint for benchmarks: every request's body is read and dropped, then a 303
// is sent, over the same server and router the program uses. It measures what the client and
// loopback allow. Usage: tool_discard HOST:PORT
#include <boost/asio/awaitable.hpp>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include "server/listener.hpp"
#include "server/router.hpp"

namespace {

boost::asio::awaitable<void> discard(http::Exchange& ex) {
    auto buffer = std::make_unique<char[]>(256 * 1024);
    for (;;) {
        auto got = co_await ex.readBody({buffer.get(), 256 * 1024});
        if (got.error || got.size == 0) break;
    }
    http::Response res;
    res.status = 303;
    res.set("Location", "/");
    co_await ex.send(std::move(res));
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s HOST:PORT\n", argv[0]);
        return 2;
    }
    server::Router router;
    router.handle("/", discard);
    std::string error = server::serve(argv[1], router).message();
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
}
