// Fuzzes the whole request path: raw bytes go into a connection in memory, through the header
// and body parsing, the router and the real handlers, on a storage directory of its own. The
// first input byte picks the size of the pieces the bytes arrive in (0: as they are asked for).
// Each input is served twice, whole and in pieces; the connection must end both times, and the
// directory is put back as it was after each.
#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "http/memory_connection.hpp"
#include "settings.hpp"
#include "web/handlers.hpp"
#include "web/page.hpp"

namespace {

// The files every input finds in the storage directory.
const char* const fixture[][2] = {
    {"a.txt", "hello, world\n"},
    {"paste.txt", "shared text"},
    {"page.html", "<!doctype html><title>x</title>"},
};

struct Server {
    dropwell::Settings settings;
    std::unique_ptr<web::Page> page;
    http::Router router;

    Server() {
        char dir[] = "/tmp/fuzz-connection-XXXXXX";
        if (!::mkdtemp(dir)) std::abort();
        settings.dir = dir;
        settings.token = "t";
        settings.listen = "127.0.0.1:8088";
        settings.maxUpload = 1 << 20;
        std::string error;
        page = web::Page::load(error);
        if (!page) std::abort();
        web::registerRoutes(router, settings, *page);
        restore();
    }
    ~Server() {
        for (const auto& [name, text] : fixture) ::unlink((settings.dir + "/" + name).c_str());
        ::rmdir(settings.dir.c_str());
    }

    // Removes what the last input stored and writes the fixture files anew.
    void restore() const {
        if (DIR* d = ::opendir(settings.dir.c_str())) {
            while (dirent* e = ::readdir(d)) {
                std::string name = e->d_name;
                if (name != "." && name != "..") ::unlink((settings.dir + "/" + name).c_str());
            }
            ::closedir(d);
        }
        for (const auto& [name, text] : fixture) std::ofstream(settings.dir + "/" + name, std::ios::binary) << text;
    }
};

void serve(const Server& server, const std::string& input, std::size_t pieceSize) {
    auto result = http::converseInMemory(server.router, input, pieceSize);
    if (result.error) std::abort();  // nothing in the request path may throw
    // Every byte has been given and the input has ended: a connection still waiting is stuck.
    if (!result.ended) std::abort();
    server.restore();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Server server;
    if (size == 0) return 0;
    const std::size_t pieceSize = data[0] % 17;
    std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    serve(server, input, 0);
    if (pieceSize > 0) serve(server, input, pieceSize);
    return 0;
}
