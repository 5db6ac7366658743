// Quoted-printable decoding, as a part of a multipart body may be encoded, fed in pieces of any
// size.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace forms {

// Decodes quoted-printable text as it streams by: soft line breaks removed, "=XX" decoded,
// white space before a line end dropped. Lenient where mail software is: a lone "=" not
// followed by two hexadecimal digits stays as it is, bare "\n" line ends are kept.
class QuotedPrintableDecoder {
public:
    // Appends the decoded form of data to out; false once the input is malformed.
    bool feed(std::string_view data, std::string& out);
    // The input ended; false when it ended malformed.
    bool finish(std::string& out);

    static constexpr std::size_t maxLine = 65536;

private:
    bool decodeLine(std::string_view line, bool atEnd, std::string& out);
    std::string line_;
    bool failed_ = false;
};

}  // namespace forms
