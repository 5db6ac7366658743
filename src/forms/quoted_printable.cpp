// Quoted-printable decoding, a line at a time.
#include "forms/quoted_printable.hpp"

#include "forms/lines.hpp"
#include "text/ascii.hpp"

namespace forms {

// Decodes quoted-printable text that arrives in pieces, appending the bytes to out a whole line at
// a time. feed cuts its input at each "\n" and keeps an unfinished line in line_ for the next
// call; finish decodes what is left there once the text ends. A refusal sets failed_, which
// nothing here clears, so later calls return false too, while out keeps what was already appended.
bool QuotedPrintableDecoder::feed(std::string_view data, std::string& out) {
    while (!failed_ && !data.empty()) {
        const auto [n, ended] = scanLine(data);
        if (!ended) {
            // Checked before the append, so line_ never grows past maxLine.
            if (line_.size() + n > maxLine) return failed_ = true, false;
            line_.append(data);
            break;
        }
        if (line_.empty()) {
            if (n > maxLine) return failed_ = true, false;
            if (!decodeLine(data.substr(0, n), false, out)) failed_ = true;
        } else {
            if (line_.size() + n > maxLine) return failed_ = true, false;
            line_.append(data.substr(0, n));
            if (!decodeLine(line_, false, out)) failed_ = true;
            line_.clear();
        }
        data.remove_prefix(n);
    }
    return !failed_;
}

bool QuotedPrintableDecoder::finish(std::string& out) {
    if (failed_) return false;
    if (!line_.empty() && !decodeLine(line_, true, out)) failed_ = true;
    line_.clear();
    return !failed_;
}

bool QuotedPrintableDecoder::decodeLine(std::string_view whole, bool atEnd, std::string& out) {
    const bool hasLF = !whole.empty() && whole.back() == '\n';
    const bool hasCRLF = whole.size() >= 2 && whole.substr(whole.size() - 2) == "\r\n";
    std::string_view line = whole;
    // Literal white space at a line's end is dropped: "ab \r\n" gives "ab\r\n". A space written as
    // "=20" survives, being decoded later.
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);
    std::string_view ending;
    if (!line.empty() && line.back() == '=') {
        // A soft line break: "=" then the line end, or "=" as the very last byte of the text.
        std::string_view after = whole.substr(line.size());
        line.remove_suffix(1);
        bool lineEnd = after.substr(0, 1) == "\n" || after.substr(0, 2) == "\r\n";
        // "ab=\n" passes, but "ab= \n" is refused. Without a line end, "ab=" passes only from
        // finish, and a lone "=" not even there.
        if (!lineEnd && !(after.empty() && !line.empty() && atEnd)) return false;
    } else if (hasLF) {
        ending = hasCRLF ? "\r\n" : "\n";
    }
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        auto u = static_cast<unsigned char>(c);
        if (c == '=') {
            int hi = i + 1 < line.size() ? text::hexValue(line[i + 1]) : -1;
            int lo = i + 2 < line.size() ? text::hexValue(line[i + 2]) : -1;
            if (hi >= 0 && lo >= 0) {
                // "=3D" gives 3 * 16 + 13 = 61, the "=" itself.
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
            // Not an escape: kept as it is, unless nothing or a line end follows.
            if (i + 1 < line.size() && line[i + 1] != '\r' && line[i + 1] != '\n') {
                out += '=';
                continue;
            }
            // Reached by "a==\n": the soft break took one "=", leaving another with nothing after
            // it.
            return false;
        }
        if (c == '\t' || c == '\r' || c == '\n' || u >= 0x80 || (u >= 0x20 && u <= 0x7e)) {
            out += c;
            continue;
        }
        return false;
    }
    // Empty after a soft break, so the next line joins this one.
    out.append(ending);
    return true;
}

}  // namespace forms
