// Fuzzes the whole request path: raw bytes go into a connection, through the header and body
// parsing, the router and the real handlers, on a storage directory of its own. Each input is
// served in memory, whole and in pieces, and once more over a loopback socket with short
// time-outs, where a peer that writes in pieces and pauses, reads slowly or stops reading
// reaches the direct sends, sendfile, corking and the deadlines. The first input byte picks the
// pieces and the peer's pace. The connection must end every time, and the directory is put back
// as it was after each.
#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <string>

#include "memory_connection.hpp"
#include "socket_conversation.hpp"
#include "web/endpoints.hpp"
#include "web/page.hpp"
#include "web/settings.hpp"

namespace {

// The files every input finds in the storage directory.
const char* const fixture[][2] = {
    {"a.txt", "hello, world\n"},
    {"paste.txt", "shared text"},
    {"page.html", "<!doctype html><title>x</title>"},
};
// A file larger than the socket buffers, so that sending it must wait for the peer.
constexpr std::size_t bigFileSize = std::size_t{768} * 1024;

struct Server {
    web::Settings settings;
    std::unique_ptr<web::Page> page;
    server::Router router;

    Server() {
        char dir[] = "/tmp/fuzz-connection-XXXXXX";
        if (!::mkdtemp(dir)) std::abort();
        settings.dir = dir;
        settings.token = "t";
        settings.listen = "127.0.0.1:8088";
        settings.maxUpload = 1 << 20;
        std::string where;
        auto loaded = web::Page::load(where);
        if (!loaded) std::abort();
        page = std::move(*loaded);
        web::registerRoutes(router, settings, *page);
        restore();
    }
    ~Server() {
        for (const auto& [name, text] : fixture) ::unlink((settings.dir + "/" + name).c_str());
        ::unlink((settings.dir + "/big.bin").c_str());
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
        std::ofstream(settings.dir + "/big.bin", std::ios::binary) << std::string(bigFileSize, 'b');
    }
};

void serve(const Server& server, const std::string& input, std::size_t pieceSize) {
    auto result = server::converseInMemory(server.router, input, pieceSize);
    if (result.error) std::abort();  // nothing in the request path may throw
    // Every byte has been given and the input has ended: a connection still waiting is stuck.
    if (!result.ended) std::abort();
    server.restore();
}

// The peer's pace from one byte: pieces of 1 to 64 bytes, now and then a pause between them,
// reads of 256 bytes to 32 KiB, and now and then a stop in writing or reading longer than the
// stalls allow.
void serveOverSocket(const Server& server, const std::string& input, unsigned pace) {
    using std::chrono::microseconds;
    using std::chrono::milliseconds;
    http::Timeouts timeouts;
    timeouts.header = milliseconds{20};
    timeouts.bodyStall = milliseconds{5};
    timeouts.trustedBodyStall = milliseconds{10};
    timeouts.sendStall = milliseconds{5};
    timeouts.idle = milliseconds{5};
    server::PeerScript peer;
    if (pace & 0x10) peer.writePiece = 1 + pace % 64;
    if (pace & 0x20) peer.writePause = microseconds{100};
    if (pace & 0x40) peer.writeStopAfter = input.size() / 2;
    peer.readPiece = std::size_t{256} << (pace % 8);
    if (pace & 0x08) peer.readPause = microseconds{100};
    if (pace & 0x80) {
        peer.readStopAfter = 4096;
        peer.readStop = milliseconds{8};
    }
    peer.giveUp = milliseconds{5000};
    server::SocketConversation result;
    try {
        result = server::converseOverSocket(server.router, input, peer, timeouts);
    } catch (const std::exception& e) {
        // The loopback connection could not be made, or the scripted peer failed: no verdict on
        // the server, which throws nothing of its own out of the conversation.
        std::fprintf(stderr, "fuzz_connection: conversation not held: %s\n", e.what());
        server.restore();
        return;
    }
    if (result.error) std::abort();
    // Every deadline is short: a connection still there when the time runs out is stuck.
    if (result.gaveUp || !result.ended) std::abort();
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
    serveOverSocket(server, input, data[0]);
    return 0;
}
