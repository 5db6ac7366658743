// Content types by extension: the built-in table, the host database and its text rule.
#include "files/mime.hpp"

#include <gtest/gtest.h>

namespace {

// Checks how an extension, given with its dot, becomes a content type. The built-in table answers
// first, then the host's table, and an unknown extension gives an empty string. Parsing is also
// tested on a text of its own, so that part does not depend on the host.
TEST(TypeByExtension, BuiltinTableComesFirstAndIgnoresCase) {
    EXPECT_EQ(http::typeByExtension(".html"), "text/html; charset=utf-8");
    EXPECT_EQ(http::typeByExtension(".HTML"), "text/html; charset=utf-8");
    EXPECT_EQ(http::typeByExtension(".Jpg"), "image/jpeg");
    EXPECT_EQ(http::typeByExtension(".js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(http::typeByExtension(".xml"), "text/xml; charset=utf-8");
    EXPECT_EQ(http::typeByExtension(".wasm"), "application/wasm");
    EXPECT_EQ(http::typeByExtension(""), "");
    EXPECT_EQ(http::typeByExtension(".no-such-extension-here"), "");
}

TEST(TypeByExtension, FallsBackToTheHostDatabase) {
    // The host's file may be absent; the test is then skipped, since there is nothing to fall back
    // to.
    if (http::hostMimeTable().exact.empty()) GTEST_SKIP() << "no /etc/mime.types on this host";
    EXPECT_EQ(http::typeByExtension(".zip"), "application/zip");
    EXPECT_EQ(http::typeByExtension(".ZIP"), "application/zip");
    EXPECT_EQ(http::typeByExtension(".csv"), "text/csv; charset=utf-8");
}

TEST(ParseMimeTypes, ReadsLinesCommentsAndTheTextRule) {
    auto t = http::parseMimeTypes(
        "# comment line\n"
        "application/x-thing\tthg THG2  # trailing comment ext\n"
        "text/x-plain\t\ttxp\n"
        "text/x-marked; charset=latin1  txm\n"
        "application/lonely\n"
        "application/second thg\n");
    EXPECT_EQ(http::lookup(t, ".thg"), "application/x-thing");  // first line wins
    EXPECT_EQ(http::lookup(t, ".THG"), "application/x-thing");
    // The file spells this one in capitals, so case must not matter on the file's side either.
    EXPECT_EQ(http::lookup(t, ".THG2"), "application/x-thing");
    EXPECT_EQ(http::lookup(t, ".thg2"), "application/x-thing");
    // "ext" stands after a # and is no extension.
    EXPECT_EQ(http::lookup(t, ".ext"), "");
    // A text type listed without a charset gets utf-8.
    EXPECT_EQ(http::lookup(t, ".txp"), "text/x-plain; charset=utf-8");
    EXPECT_EQ(http::lookup(t, ".comment"), "");
}

}  // namespace
