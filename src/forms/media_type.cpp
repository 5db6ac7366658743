// Media types and their parameters, and the error category of their parsing.
#include "forms/media_type.hpp"

#include <algorithm>
#include <cstring>

#include "text/ascii.hpp"
#include "text/escape.hpp"

namespace forms {
namespace {

// The white space a media type may hold around its parts.
constexpr std::string_view spaces = " \t\n\r\v\f";

bool isTSpecial(char c) {
    return std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr && c != '\0';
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

}  // namespace

bool isTokenChar(char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c > 0x20 && c < 0x7f && !isTSpecial(ch);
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

}  // namespace forms
