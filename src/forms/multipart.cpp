// The streaming multipart/form-data parser and its error category.
#include "forms/multipart.hpp"

#include <algorithm>
#include <cstring>

#include "forms/lines.hpp"
#include "forms/media_type.hpp"
#include "text/ascii.hpp"

namespace forms {
namespace {

bool isLwsp(char c) {
    return c == ' ' || c == '\t';
}

// Header field names: the token characters, and a space (accepted, though such a name matches nothing).
bool isFieldNameByte(char c) {
    return isTokenChar(c) || c == ' ';
}

// Header field values: visible characters, space, tab and any byte from 0x80 up.
bool isFieldValueByte(char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
}

// Finds the first whole occurrence of delim at or after from: memchr for its first byte, then
// a compare. Delimiters start with a line end, which is rare in most data.
std::size_t findDelimiter(std::string_view data, std::string_view delim, std::size_t from) {
    const char first = delim.front();
    while (from + delim.size() <= data.size()) {
        const void* p = std::memchr(data.data() + from, first, data.size() - delim.size() + 1 - from);
        if (!p) return std::string_view::npos;
        auto i = static_cast<std::size_t>(static_cast<const char*>(p) - data.data());
        if (std::memcmp(data.data() + i + 1, delim.data() + 1, delim.size() - 1) == 0) return i;
        from = i + 1;
    }
    return std::string_view::npos;
}

// Whether a delimiter of length n at the start of buf really ends the part: it must be followed
// by white space, a line end or "--". 1 yes, -1 no (the bytes are data), 0 not known yet.
int matchAfter(std::string_view buf, std::size_t n) {
    if (buf.size() == n) return 0;
    char c = buf[n];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return 1;
    if (c == '-') {
        if (buf.size() == n + 1) return 0;
        if (buf[n + 1] == '-') return 1;
    }
    return -1;
}

// The longest tail of the delimiter line "--boundary" followed by white space: anything longer
// is not a delimiter line anyone sends.
constexpr std::size_t maxDelimiterLine = 4096;

}  // namespace

std::optional<std::string_view> fieldValue(const PartFields& fields, std::string_view name) {
    for (const auto& [k, v] : fields)
        if (text::equalsIgnoreCase(k, name)) return std::string_view(v);
    return std::nullopt;
}

MultipartParser::MultipartParser(std::string_view boundary, MultipartReceiver& receiver, MultipartLimits limits)
    : receiver_(receiver), limits_(limits) {
    dashBoundary_ = "--" + std::string(boundary);
    nlDashBoundary_ = "\r\n" + dashBoundary_;
    if (boundary.empty() || boundary.size() > limits_.maxBoundary) fail(MultipartError::malformed);
}

std::error_code MultipartParser::fail(MultipartError e) {
    state_ = State::failed;
    error_ = e;
    return make_error_code(e);
}

std::error_code MultipartParser::feed(std::string_view data) {
    while (!data.empty()) {
        if (state_ == State::failed) return make_error_code(error_);
        if (state_ == State::done) return {};
        if (state_ == State::body && !tail_.empty()) {
            // A possible delimiter straddles two pieces: decide it on a small joined window.
            // The window is longer than any delimiter, so what stays undecided afterwards
            // always lies in the new piece.
            std::size_t take = std::min(data.size(), nlDashBoundary_.size() + 2);
            std::string window = std::move(tail_);
            tail_.clear();
            window.append(data.substr(0, take));
            data.remove_prefix(take);
            if (auto e = process(window)) return e;
            continue;
        }
        auto e = process(data);
        data = {};
        if (e) return e;
    }
    return state_ == State::failed ? make_error_code(error_) : std::error_code{};
}

std::error_code MultipartParser::process(std::string_view data) {
    while (!data.empty()) {
        switch (state_) {
            case State::failed:
                return make_error_code(error_);
            case State::done:
                return {};
            case State::body:
                data.remove_prefix(scanBody(data));
                break;
            case State::preamble: {
                // Lines before the first delimiter are skipped; one too long to be a
                // delimiter is skipped without being kept.
                const auto [n, ended] = scanLine(data);
                if (!skippingLine_) {
                    if (line_.size() + n > dashBoundary_.size() + 2 + maxDelimiterLine) {
                        skippingLine_ = true;
                        line_.clear();
                    } else {
                        line_.append(data.substr(0, n));
                    }
                }
                data.remove_prefix(n);
                if (ended) {
                    if (!skippingLine_) {
                        if (auto e = preambleLine(line_)) return e;
                    }
                    skippingLine_ = false;
                    line_.clear();
                }
                break;
            }
            case State::headers:
            case State::delimiterLine: {
                const auto [n, ended] = scanLine(data);
                if (state_ == State::headers) {
                    if (headerBytes_ + line_.size() + n > limits_.maxHeaderBytes)
                        return fail(MultipartError::headerTooLarge);
                } else if (line_.size() + n > maxDelimiterLine) {
                    return fail(MultipartError::malformed);
                }
                line_.append(data.substr(0, n));
                data.remove_prefix(n);
                if (!ended) break;
                std::error_code e;
                if (state_ == State::headers) {
                    headerBytes_ += line_.size();
                    std::string_view line = line_;
                    line.remove_suffix(1);
                    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                    e = headerLine(line);
                } else {
                    e = delimiterLineEnd(line_, false);
                }
                line_.clear();
                if (e) return e;
                break;
            }
        }
    }
    return state_ == State::failed ? make_error_code(error_) : std::error_code{};
}

std::error_code MultipartParser::preambleLine(std::string_view line) {
    if (line.substr(0, dashBoundary_.size()) != dashBoundary_) return {};
    std::string_view rest = line.substr(dashBoundary_.size());
    std::string_view afterSpace = text::trimLeft(rest);
    // Bodies written with bare "\n" line ends are common enough to accept; the first
    // delimiter line decides which line end the body uses.
    if (afterSpace == "\n") {
        nl_ = "\n";
        nlDashBoundary_ = "\n" + dashBoundary_;
    }
    if (afterSpace == nl_) return startPart();
    if (rest.substr(0, 2) == "--" && text::trimLeft(rest.substr(2)) == nl_) state_ = State::done;
    return {};
}

std::error_code MultipartParser::delimiterLineEnd(std::string_view rest, bool atEnd) {
    if (!atEnd && text::trimLeft(rest) == nl_) return startPart();
    if (rest.substr(0, 2) == "--") {
        auto after = text::trimLeft(rest.substr(2));
        if (after == nl_ || (atEnd && after.empty())) {
            state_ = State::done;
            return {};
        }
    }
    return fail(MultipartError::malformed);
}

std::error_code MultipartParser::startPart() {
    if (++parts_ > limits_.maxParts) return fail(MultipartError::tooManyParts);
    fields_.clear();
    field_.clear();
    headerBytes_ = 0;
    state_ = State::headers;
    return {};
}

std::error_code MultipartParser::headerLine(std::string_view line) {
    if (!line.empty() && isLwsp(line.front())) {
        // A continuation of the field before; there must be one.
        if (field_.empty()) return fail(MultipartError::malformed);
        field_ += ' ';
        field_.append(text::trim(line));
        return {};
    }
    if (!field_.empty())
        if (auto e = flushField()) return e;
    if (line.empty()) {
        state_ = State::body;
        bodyStart_ = true;
        switch (receiver_.partBegin(fields_)) {
            case PartHeader::stop:
                return fail(MultipartError::aborted);
            case PartHeader::charged:
                limits_.headerFieldAllowance -= std::min(fields_.size(), limits_.headerFieldAllowance);
                break;
            case PartHeader::uncharged:
                break;
        }
        return state_ == State::failed ? make_error_code(error_) : std::error_code{};
    }
    field_.assign(text::trim(line));
    return {};
}

std::error_code MultipartParser::flushField() {
    std::string_view f = field_;
    auto colon = f.find(':');
    if (colon == std::string_view::npos) return fail(MultipartError::malformed);
    std::string_view name = f.substr(0, colon), value = f.substr(colon + 1);
    if (!std::all_of(name.begin(), name.end(), isFieldNameByte) ||
        !std::all_of(value.begin(), value.end(), isFieldValueByte))
        return fail(MultipartError::malformed);
    // A line without a field name is no header field: the block cannot be trusted.
    if (name.empty()) return fail(MultipartError::malformed);
    if (fields_.size() + 1 > limits_.headerFieldAllowance) return fail(MultipartError::tooManyHeaderFields);
    fields_.emplace_back(std::string(name), std::string(text::trim(value)));
    field_.clear();
    return {};
}

std::size_t MultipartParser::scanBody(std::string_view data) {
    if (bodyStart_) {
        // A part with nothing in it may have its delimiter right after the header block.
        std::string_view dash = dashBoundary_;
        std::size_t common = std::min(data.size(), dash.size());
        if (data.substr(0, common) == dash.substr(0, common)) {
            int m = data.size() < dash.size() ? 0 : matchAfter(data, dash.size());
            if (m == 0) {
                tail_.assign(data);
                return data.size();
            }
            if (m > 0) {
                bodyStart_ = false;
                state_ = State::delimiterLine;
                if (!receiver_.partEnd()) fail(MultipartError::aborted);
                return dash.size();
            }
        }
        bodyStart_ = false;
    }
    const std::string_view delim = nlDashBoundary_;
    std::size_t from = 0;
    for (;;) {
        std::size_t i = findDelimiter(data, delim, from);
        if (i == std::string_view::npos) break;
        int m = matchAfter(data.substr(i), delim.size());
        if (m < 0) {  // the boundary text inside the data, not a delimiter
            from = i + delim.size();
            continue;
        }
        if (i > 0 && !receiver_.partData(data.substr(0, i))) {
            fail(MultipartError::aborted);
            return data.size();
        }
        if (m == 0) {
            tail_.assign(data.substr(i));
            return data.size();
        }
        state_ = State::delimiterLine;
        if (!receiver_.partEnd()) fail(MultipartError::aborted);
        return i + delim.size();
    }
    // Hold back a tail that could be the start of a delimiter.
    std::size_t keep = data.size();
    for (std::size_t j = std::max(from, data.size() - std::min(data.size(), delim.size() - 1)); j < data.size(); ++j) {
        if (data[j] == delim.front() && delim.substr(0, data.size() - j) == data.substr(j)) {
            keep = j;
            break;
        }
    }
    if (keep > 0 && !receiver_.partData(data.substr(0, keep))) {
        fail(MultipartError::aborted);
        return data.size();
    }
    tail_.assign(data.substr(keep));
    return data.size();
}

std::error_code MultipartParser::finish() {
    switch (state_) {
        case State::failed:
            return make_error_code(error_);
        case State::done:
            return {};
        case State::preamble:
            // The closing delimiter may end the body without a line end.
            if (!skippingLine_ && line_.substr(0, dashBoundary_.size()) == dashBoundary_) {
                std::string_view rest = std::string_view(line_).substr(dashBoundary_.size());
                if (rest.substr(0, 2) == "--" && text::trimLeft(rest.substr(2)).empty()) {
                    state_ = State::done;
                    return {};
                }
            }
            return fail(MultipartError::malformed);
        case State::delimiterLine:
            return delimiterLineEnd(line_, true);
        default:
            return fail(MultipartError::malformed);
    }
}

}  // namespace forms
