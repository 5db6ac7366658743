// Quoted-printable decoding fed whole and in pieces.
#include "forms/quoted_printable.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Decodes each text with forms::QuotedPrintableDecoder at three piece sizes, so an escape or a
// soft line break may be split between feeds. Every run takes a new decoder, since one carries
// state from feed to feed, and finish is called only after all feeds succeeded.
TEST(QuotedPrintable, Decode) {
    struct Case {
        std::string in;
        bool ok;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"caf=C3=A9 =3d ok", true, "caf\xC3\xA9 = ok"},
        {"soft=\r\nbreak=\nend", true, "softbreakend"},
        {"trailing  \t\r\nspace \nkept", true, "trailing\r\nspace\nkept"},
        {"lower =c3=a9", true, "lower \xC3\xA9"},
        {"lone = sign and =zz", true, "lone = sign and =zz"},
        {"ends with soft break=", true, "ends with soft break"},
        {"high \xFF bytes", true, "high \xFF bytes"},
        {"=", false, ""},
        {"bad =\x01", false, ""},
        {"soft=  \r\n", false, ""},
        {"ctrl \x02", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        for (std::size_t piece : {std::size_t{1}, std::size_t{2}, c.in.size() + 1}) {
            forms::QuotedPrintableDecoder d;
            std::string out;
            bool ok = true;
            for (std::size_t at = 0; at < c.in.size() && ok; at += piece) ok = d.feed(c.in.substr(at, piece), out);
            ok = ok && d.finish(out);
            EXPECT_EQ(ok, c.ok) << "piece " << piece;
            // For a refused text only the failure is promised; bytes decoded before the bad one
            // may already be in out.
            if (c.ok) EXPECT_EQ(out, c.out) << "piece " << piece;
        }
    }
}

}  // namespace
