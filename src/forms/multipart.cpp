// The streaming multipart/form-data parser, media type parameters and quoted-printable decoding.
#include "forms/multipart.hpp"

#include <algorithm>
#include <cstring>

#include "sys/errors.hpp"
#include "text/ascii.hpp"
#include "text/escape.hpp"

namespace forms {
namespace {

// The white space a media type may hold around its parts.
constexpr std::string_view spaces = " \t\n\r\v\f";

bool isLwsp(char c) {
    return c == ' ' || c == '\t';
}

bool isTSpecial(char c) {
    return std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr && c != '\0';
}

bool isTokenChar(char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c > 0x20 && c < 0x7f && !isTSpecial(ch);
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

std::string_view consumeToken(std::string_view& v) {
    std::size_t n = 0;
    while (n < v.size() && isTokenChar(v[n])) ++n;
    auto token = v.substr(0, n);
    v.remove_prefix(n);
    return token;
}

// A token or a quoted string. Inside quotes a backslash escapes only special characters: an
// unneeded one (as in a Windows path, "C:\tmp\a.txt") is taken literally.
std::optional<std::string> consumeValue(std::string_view& v) {
    if (v.empty()) return std::nullopt;
    if (v.front() != '"') {
        auto token = consumeToken(v);
        if (token.empty()) return std::nullopt;
        return std::string(token);
    }
    std::string out;
    for (std::size_t i = 1; i < v.size(); ++i) {
        char c = v[i];
        if (c == '"') {
            v.remove_prefix(i + 1);
            return out;
        }
        if (c == '\\' && i + 1 < v.size() && isTSpecial(v[i + 1])) {
            out += v[++i];
            continue;
        }
        if (c == '\r' || c == '\n') return std::nullopt;
        out += c;
    }
    return std::nullopt;
}

// charset'language'percent-encoded, in US-ASCII or UTF-8 only.
std::optional<std::string> decodeExtended(std::string_view v) {
    auto q1 = v.find('\'');
    if (q1 == std::string_view::npos) return std::nullopt;
    auto q2 = v.find('\'', q1 + 1);
    if (q2 == std::string_view::npos) return std::nullopt;
    std::string charset = text::toLower(v.substr(0, q1));
    if (charset != "us-ascii" && charset != "utf-8") return std::nullopt;
    return text::percentDecode(v.substr(q2 + 1), false);
}

using Params = std::vector<std::pair<std::string, std::string>>;

std::string* findParam(Params& params, std::string_view name) {
    for (auto& [k, v] : params)
        if (k == name) return &v;
    return nullptr;
}

void setParam(Params& params, const std::string& name, std::string value) {
    if (auto* v = findParam(params, name))
        *v = std::move(value);
    else
        params.emplace_back(name, std::move(value));
}

bool validMediaType(std::string_view s) {
    if (consumeToken(s).empty()) return false;
    if (s.empty()) return true;
    if (s.front() != '/') return false;
    s.remove_prefix(1);
    if (consumeToken(s).empty()) return false;
    return s.empty();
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

std::optional<std::string_view> MediaType::param(std::string_view name) const {
    for (const auto& [k, v] : params)
        if (k == name) return std::string_view(v);
    return std::nullopt;
}

std::error_code parseMediaType(std::string_view text, MediaType& out) {
    MediaType mt;
    auto semi = text.find(';');
    mt.type = text::toLower(text::trim(text.substr(0, semi), spaces));
    if (!validMediaType(mt.type)) return MediaTypeError::malformed;
    std::string_view v = semi == std::string_view::npos ? std::string_view{} : text.substr(semi);

    // Parameters named with a "*" (extended or continued) are gathered by their base name. The
    // lookups below scan what came before; the bound on the number of parameters, checked before
    // any lookup, is what keeps that linear in the length of the text.
    Params plain;
    std::vector<std::pair<std::string, Params>> continued;
    std::size_t count = 0;
    for (;;) {
        v = text::trimLeft(v, spaces);
        if (v.empty()) break;
        std::string_view rest = v;
        std::string key;
        std::optional<std::string> value;
        if (rest.front() == ';') {
            rest = text::trimLeft(rest.substr(1), spaces);
            key = text::toLower(consumeToken(rest));
            if (!key.empty()) {
                rest = text::trimLeft(rest, spaces);
                if (!rest.empty() && rest.front() == '=') {
                    rest = text::trimLeft(rest.substr(1), spaces);
                    value = consumeValue(rest);
                    // An empty quoted string is a value; nothing at all is not.
                }
            }
        }
        if (key.empty() || !value) {
            if (text::trim(v, spaces) == ";") break;  // a trailing semicolon is tolerated
            return MediaTypeError::malformed;
        }
        if (++count > maxMediaTypeParameters) return MediaTypeError::tooManyParameters;
        Params* target = &plain;
        if (auto star = key.find('*'); star != std::string::npos) {
            std::string base = key.substr(0, star);
            auto it = std::find_if(continued.begin(), continued.end(), [&](auto& c) { return c.first == base; });
            if (it == continued.end()) {
                continued.emplace_back(base, Params{});
                it = std::prev(continued.end());
            }
            target = &it->second;
        }
        if (auto* existing = findParam(*target, key)) {
            if (*existing != *value) return MediaTypeError::malformed;
        } else {
            target->emplace_back(key, std::move(*value));
        }
        v = rest;
    }

    mt.params = std::move(plain);
    for (auto& [base, pieces] : continued) {
        if (auto* whole = findParam(pieces, base + "*")) {
            if (auto decoded = decodeExtended(*whole)) setParam(mt.params, base, std::move(*decoded));
            continue;
        }
        std::string joined;
        bool any = false;
        for (int n = 0;; ++n) {
            std::string simple = base + "*" + std::to_string(n);
            if (auto* piece = findParam(pieces, simple)) {
                any = true;
                joined += *piece;
                continue;
            }
            auto* encoded = findParam(pieces, simple + "*");
            if (!encoded) break;
            any = true;
            auto decoded = n == 0 ? decodeExtended(*encoded) : text::percentDecode(*encoded, false);
            if (decoded) joined += *decoded;
        }
        if (any) setParam(mt.params, base, std::move(joined));
    }
    out = std::move(mt);
    return {};
}

// ---- quoted-printable ----

bool QuotedPrintableDecoder::feed(std::string_view data, std::string& out) {
    while (!failed_ && !data.empty()) {
        const void* p = std::memchr(data.data(), '\n', data.size());
        if (!p) {
            if (line_.size() + data.size() > maxLine) return failed_ = true, false;
            line_.append(data);
            break;
        }
        auto n = static_cast<std::size_t>(static_cast<const char*>(p) - data.data()) + 1;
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
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);
    std::string_view ending;
    if (!line.empty() && line.back() == '=') {
        // A soft line break: "=" then the line end, or "=" as the very last byte of the text.
        std::string_view after = whole.substr(line.size());
        line.remove_suffix(1);
        bool lineEnd = after.substr(0, 1) == "\n" || after.substr(0, 2) == "\r\n";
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
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
            // Not an escape: kept as it is, unless nothing or a line end follows.
            if (i + 1 < line.size() && line[i + 1] != '\r' && line[i + 1] != '\n') {
                out += '=';
                continue;
            }
            return false;
        }
        if (c == '\t' || c == '\r' || c == '\n' || u >= 0x80 || (u >= 0x20 && u <= 0x7e)) {
            out += c;
            continue;
        }
        return false;
    }
    out.append(ending);
    return true;
}

// ---- multipart ----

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
                const void* p = std::memchr(data.data(), '\n', data.size());
                std::size_t n =
                    p ? static_cast<std::size_t>(static_cast<const char*>(p) - data.data()) + 1 : data.size();
                if (!skippingLine_) {
                    if (line_.size() + n > dashBoundary_.size() + 2 + maxDelimiterLine) {
                        skippingLine_ = true;
                        line_.clear();
                    } else {
                        line_.append(data.substr(0, n));
                    }
                }
                data.remove_prefix(n);
                if (p) {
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
                const void* p = std::memchr(data.data(), '\n', data.size());
                std::size_t n =
                    p ? static_cast<std::size_t>(static_cast<const char*>(p) - data.data()) + 1 : data.size();
                if (state_ == State::headers) {
                    if (headerBytes_ + line_.size() + n > limits_.maxHeaderBytes)
                        return fail(MultipartError::headerTooLarge);
                } else if (line_.size() + n > maxDelimiterLine) {
                    return fail(MultipartError::malformed);
                }
                line_.append(data.substr(0, n));
                data.remove_prefix(n);
                if (!p) break;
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

// ---- error categories ----

namespace {

const char* describe(MediaTypeError error) {
    switch (error) {
        case MediaTypeError::malformed:
            return "malformed media type";
        case MediaTypeError::tooManyParameters:
            return "too many media type parameters";
    }
    return "unknown media type error";
}

const char* describe(MultipartError error) {
    switch (error) {
        case MultipartError::malformed:
            return "malformed multipart body";
        case MultipartError::tooManyParts:
            return "too many parts";
        case MultipartError::tooManyHeaderFields:
            return "too many part header fields";
        case MultipartError::headerTooLarge:
            return "part header too large";
        case MultipartError::aborted:
            return "stopped by the receiver";
    }
    return "unknown multipart error";
}

}  // namespace

const std::error_category& mediaTypeCategory() {
    return sys::enumCategory<MediaTypeError>("media type", describe);
}

std::error_code make_error_code(MediaTypeError error) {
    return {static_cast<int>(error), mediaTypeCategory()};
}

const std::error_category& multipartCategory() {
    return sys::enumCategory<MultipartError>("multipart", describe);
}

std::error_code make_error_code(MultipartError error) {
    return {static_cast<int>(error), multipartCategory()};
}

}  // namespace forms
