// Percent-encoding sets, percent-decoding and HTML escaping.
#include "text/escape.hpp"

#include "text/ascii.hpp"

namespace text {

std::optional<std::string> percentDecode(std::string_view text, bool plusAsSpace) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size()) return std::nullopt;
            int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '+' && plusAsSpace) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

namespace {

// Appends text with the escapes of escapeHtml, and those of "+" and NUL when plusAndNul is set.
// Runs of bytes that need no escape are copied whole.
template <bool plusAndNul>
void appendHtml(std::string& out, std::string_view text) {
    std::size_t run = 0;  // start of the run not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::string_view entity;
        switch (text[i]) {
            case '&':
                entity = "&amp;";
                break;
            case '<':
                entity = "&lt;";
                break;
            case '>':
                entity = "&gt;";
                break;
            case '"':
                entity = "&#34;";
                break;
            case '\'':
                entity = "&#39;";
                break;
            case '+':
                if (!plusAndNul) continue;
                entity = "&#43;";
                break;
            case '\0':
                if (!plusAndNul) continue;
                entity = "\xEF\xBF\xBD";
                break;
            default:
                continue;
        }
        out.append(text.substr(run, i - run)).append(entity);
        run = i + 1;
    }
    out.append(text.substr(run));
}

}  // namespace

std::string escapeHtml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendHtml<false>(out, text);
    return out;
}

void appendHtmlPlusAndNul(std::string& out, std::string_view text) {
    appendHtml<true>(out, text);
}

}  // namespace text
