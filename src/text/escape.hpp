// Percent-encoding and decoding for URLs, and HTML escaping, shared by the router, the answers,
// the listings, the page and the links a program writes itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace text {

// The sets of bytes an encoding leaves as they are.

// Letters, digits and - . _ ~: the bytes no URL encoding changes.
constexpr bool isUnreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// A URL path as the server writes one back: the unreserved bytes and $ & + , / : ; = @. Inline,
// as every request's path is checked against it byte by byte.
constexpr bool isPathSafe(unsigned char c) {
    if (isUnreserved(c)) return true;
    switch (c) {
        case '$':
        case '&':
        case '+':
        case ',':
        case '/':
        case ':':
        case ';':
        case '=':
        case '@':
            return true;
        default:
            return false;
    }
}

// A path in a link: the unreserved bytes and ! $ & * + , / : ; = @ [ ]. "%", "?" and "#" are
// not, so the decoded link is the text itself and nothing of it is taken for a query or fragment.
constexpr bool isLinkPathSafe(unsigned char c) {
    return isPathSafe(c) || c == '!' || c == '*' || c == '[' || c == ']';
}

// ASCII: a target that must only lose its bytes from 0x80 up.
constexpr bool isAscii(unsigned char c) {
    return c < 0x80;
}

enum class HexCase { lower, upper };

// Every byte that `safe` refuses becomes "%" and two hexadecimal digits of the given case. The
// links a program writes itself use lowercase, so that any byte of a name or a token survives the
// trip through a browser; the paths the router writes back use uppercase.
template <typename Safe>
std::string percentEncode(std::string_view text, Safe safe, HexCase hexCase) {
    const char* hex = hexCase == HexCase::lower ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    std::size_t run = 0;  // start of the safe run not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (safe(c)) continue;
        const char escape[3] = {'%', hex[c >> 4], hex[c & 15]};
        out.append(text.substr(run, i - run)).append(escape, 3);
        run = i + 1;
    }
    out.append(text.substr(run));
    return out;
}

// Decodes "%XX" escapes (and "+" as a space when plusAsSpace); nothing on a malformed escape.
std::optional<std::string> percentDecode(std::string_view text, bool plusAsSpace);

// HTML escaping of the five characters markup gives meaning to: & < > " ' become &amp; &lt; &gt;
// &#34; &#39;, which makes any text safe in element text and in quoted attributes. Every other
// byte passes.
std::string escapeHtml(std::string_view text);

// Appends text to out HTML-escaped as by escapeHtml, and also "+" as &#43; and NUL as U+FFFD: for
// values a page shows from outside, where no browser that guesses a UTF-7 page may find markup
// spelt with "+", and no NUL reaches parsers that each drop or replace it their own way.
void appendHtmlPlusAndNul(std::string& out, std::string_view text);

}  // namespace text
