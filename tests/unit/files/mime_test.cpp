// Content types by extension: the built-in table, the host database and its text rule.
#include "files/mime.hpp"

#include <gtest/gtest.h>

namespace {

// Exercises type lookup at two levels. The first two tests go through typeByExtension, whose
// built-in answers hold on any host while the rest depend on the database installed there. The
// last test feeds literal text to parseMimeTypes and queries the resulting table with lookup, so
// its outcome does not depend on the machine. At both levels an unknown extension gives an empty
// string, not an error.
TEST(TypeByExtension, BuiltinTableComesFirstAndIgnoresCase) {
    EXPECT_EQ(files::typeByExtension(".html"), "text/html; charset=utf-8");
    EXPECT_EQ(files::typeByExtension(".HTML"), "text/html; charset=utf-8");
    EXPECT_EQ(files::typeByExtension(".Jpg"), "image/jpeg");
    EXPECT_EQ(files::typeByExtension(".js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(files::typeByExtension(".xml"), "text/xml; charset=utf-8");
    EXPECT_EQ(files::typeByExtension(".wasm"), "application/wasm");
    EXPECT_EQ(files::typeByExtension(""), "");
    EXPECT_EQ(files::typeByExtension(".no-such-extension-here"), "");
}

TEST(TypeByExtension, FallsBackToTheHostDatabase) {
    // An empty host table would make the lookups below return nothing, so the test is skipped, not
    // failed.
    if (files::hostMimeTable().exact.empty()) GTEST_SKIP() << "no /etc/mime.types on this host";
    EXPECT_EQ(files::typeByExtension(".zip"), "application/zip");
    EXPECT_EQ(files::typeByExtension(".ZIP"), "application/zip");
    EXPECT_EQ(files::typeByExtension(".csv"), "text/csv; charset=utf-8");
}

TEST(ParseMimeTypes, ReadsLinesCommentsAndTheTextRule) {
    auto t = files::parseMimeTypes(
        "# comment line\n"
        "application/x-thing\tthg THG2  # trailing comment ext\n"
        "text/x-plain\t\ttxp\n"
        "text/x-marked; charset=latin1  txm\n"
        "application/lonely\n"
        "application/second thg\n");
    EXPECT_EQ(files::lookup(t, ".thg"), "application/x-thing");  // first line wins
    EXPECT_EQ(files::lookup(t, ".THG"), "application/x-thing");
    EXPECT_EQ(files::lookup(t, ".THG2"), "application/x-thing");
    // Case is ignored on both sides: the table text spells it THG2, the query thg2.
    EXPECT_EQ(files::lookup(t, ".thg2"), "application/x-thing");
    // "ext" stands after the "#" on the first entry's line, so it must not become an extension.
    EXPECT_EQ(files::lookup(t, ".ext"), "");
    EXPECT_EQ(files::lookup(t, ".txp"), "text/x-plain; charset=utf-8");
    EXPECT_EQ(files::lookup(t, ".comment"), "");
}

}  // namespace
