// tavik-dropwell: start-up in its fixed order, then serving until the listener fails.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "auth/guessing.hpp"
#include "auth/token.hpp"
#include "cli/default_dir.hpp"
#include "credential.hpp"
#include "http/loop.hpp"
#include "limits/limits.hpp"
#include "options.hpp"
#include "server/listener.hpp"
#include "server/router.hpp"
#include "store/storage.hpp"
#include "sys/errors.hpp"
#include "sys/file.hpp"
#include "web/endpoints.hpp"
#include "web/page.hpp"
#include "web/settings.hpp"

namespace {

void printErr(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// A failure's reason as the program's other messages give it.
std::string reason(const std::error_code& error) {
    const auto& category = error.category();
    const bool system = category == std::system_category() || category == std::generic_category();
    return system ? sys::errnoText(error.value()) : error.message();
}

}  // namespace

int main(int argc, char** argv) {
    // A client that goes away mid-answer must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Every connection and every file being received holds a descriptor: allow as many as the
    // system lets this process have, not the shell's small default.
    if (rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }

    // Read the options into the settings, whose initial values are the defaults.
    const std::string program = argc > 0 ? argv[0] : "tavik-dropwell";
    web::Settings settings;
    const cli::FlagSet flags = dropwell::options(settings);
    cli::BadArgument bad;
    if (auto error = flags.parse(std::vector<std::string>(argv + std::min(argc, 1), argv + argc), bad)) {
        if (error == cli::FlagError::helpRequested) {
            printErr(flags.usage(program));
            return 0;
        }
        printErr(cli::errorLine(error, bad) + "\n" + flags.usage(program));
        return 2;
    }

    // Settle the token and the storage directory. A service is given its token as a credential,
    // so that it appears on no command line, which every local user can read.
    bool tokenFromCredential = false;
    if (settings.token.empty()) {
        std::string path;
        auto token = dropwell::credentialToken(std::getenv("CREDENTIALS_DIRECTORY"), path);
        if (!token) {
            printErr("failed to read the token credential " + path + ": " + reason(token.error()) + "\n");
            return 1;
        }
        if (*token) {
            settings.token = std::move(**token);
            tokenFromCredential = true;
        }
    }
    if (settings.token.empty()) {
        settings.token = auth::randToken(16);
        if (settings.token.empty()) {
            printErr("failed to read the system's random source for the access token\n");
            return 1;
        }
    }
    if (settings.dir.empty()) settings.dir = cli::defaultDir(std::getenv("HOME"));
    std::string_view notMade;
    if (auto error = sys::makeDirectories(settings.dir, 0755, notMade)) {
        printErr("failed to create dir: mkdir " + std::string(notMade) + ": " + sys::errnoText(error.value()) + "\n");
        return 1;
    }
    // Every limit the server holds itself and its clients to, handed to those who keep it.
    static const limits::Limits limits;
    store::removeLeftovers(settings.dir, limits.resumable);

    // A service manager may hand over the socket to serve on; the banner, the page and its QR
    // code then show where it really listens.
    server::HandedSocket handed;
    if (auto error = server::takeHandedSocket(handed)) {
        printErr("server error: socket handed over as descriptor 3: " + reason(error) + "\n");
        return 1;
    }
    if (handed.fd >= 0) settings.listen = handed.address;

    // Parse the page and register the routes.
    std::string where;
    auto page = web::Page::load(where);
    if (!page) {
        printErr("page template: " + web::templateErrorLine(page.error(), where) + "\n");
        return 1;
    }
    server::Router router;
    static auth::GuessLimiter guesses(limits.guessing);
    web::registerRoutes(router, settings, **page, &guesses, limits);
    // The threads that store files start now, while descriptors and memory are plentiful, not at
    // the first upload.
    if (auto error = http::startFileWorkers()) {
        printErr("server error: start worker threads: " + reason(error) + "\n");
        return 1;
    }

    // The banner comes before the listener, so it shows even when listening fails. A token from a
    // credential stays out of it: a service's output goes to the journal, which others may read.
    const std::string tokenLine = tokenFromCredential ? "from the credential token (systemd)" : settings.token;
    std::string banner = std::string("tavik-dropwell ") + web::version + "\nlisten: http://" + settings.listen +
                         "\ndir: " + settings.dir + "\ntoken: " + tokenLine + "\nopen / in your browser\n";
    std::fwrite(banner.data(), 1, banner.size(), stdout);
    std::fflush(stdout);

    auto end = server::serve(settings.listen, router, limits, handed);
    if (end.signal) {
        // Stopped in order: end as the signal would have, which is what a shell or a service
        // manager expects to see.
        std::signal(end.signal, SIG_DFL);
        std::raise(end.signal);
        return 128 + end.signal;
    }
    printErr("server error: " + end.message() + "\n");
    return 1;
}
