// How the listener's failures read: what it was doing, then why, in the words of the program's
// other messages ("listen tcp :80: bind: permission denied").
#include "http/listener.hpp"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace {

// Builds http::Served values by hand and checks message(), so no socket is opened. The text is
// what was being done, a colon and the reason. The reasons come from several error categories and
// must all read alike, beginning in lower case.
TEST(Listener, AFailureReadsAsWhatWasDoneThenWhy) {
    struct Case {
        // The category decides how the number is read. EACCES and EMFILE are errno values, while
        // the EAI codes come from getaddrinfo and have a numbering of their own, so they need
        // lookupCategory to get the right words.
        std::error_code error;
        std::string doing;
        std::string message;
    } cases[] = {
        {{EACCES, std::system_category()}, "listen tcp :80: bind", "listen tcp :80: bind: permission denied"},
        {std::make_error_code(std::errc::address_in_use), "listen tcp :80: bind",
         "listen tcp :80: bind: address already in use"},
        {{EMFILE, std::system_category()}, "accept tcp :80: accept4", "accept tcp :80: accept4: too many open files"},
        {http::ListenerError::missingPort, "listen tcp: address 8088",
         "listen tcp: address 8088: missing port in address"},
        {http::ListenerError::unknownPort, "listen tcp: lookup tcp/http", "listen tcp: lookup tcp/http: unknown port"},
        {http::ListenerError::invalidPort, "listen tcp: address 65536", "listen tcp: address 65536: invalid port"},
        {http::ListenerError::internal, "accept tcp :80", "accept tcp :80: internal error"},
        {{EAI_NONAME, http::lookupCategory()},
         "listen tcp nowhere:80: lookup nowhere",
         "listen tcp nowhere:80: lookup nowhere: name or service not known"},
        {{EAI_AGAIN, http::lookupCategory()},
         "listen tcp nowhere:80: lookup nowhere",
         "listen tcp nowhere:80: lookup nowhere: temporary failure in name resolution"},
    };
    for (const auto& c : cases) {
        http::Served served{c.error, c.doing};
        EXPECT_EQ(served.message(), c.message);
    }
}

}  // namespace
