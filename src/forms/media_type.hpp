// Media types and dispositions with their parameters ("multipart/form-data; boundary=x"), RFC 2231
// extended and continued parameters decoded; and the token characters they are made of.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "sys/errors.hpp"

namespace forms {

// A byte of a MIME token: a visible ASCII character other than the special ones ()<>@,;:\"/[]?=.
bool isTokenChar(char c);

// A media type or disposition: the type in lower case and the parameters with lower-case names,
// extended (name*=charset'lang'%xx) and continued (name*0, name*1*) forms decoded.
struct MediaType {
    std::string type;
    std::vector<std::pair<std::string, std::string>> params;

    std::optional<std::string_view> param(std::string_view name) const;
};

enum class MediaTypeError {
    malformed = 1,      // not a media type, or a parameter malformed or repeated with another value
    tooManyParameters,  // more parameters than maxMediaTypeParameters
    notForm,            // well formed, but not the multipart/form-data with a boundary asked for
};

// The category of MediaTypeError and the message of each value, in order.
constexpr auto errorTexts(MediaTypeError) {
    return sys::ErrorTexts{
        "media type",
        {"malformed media type", "too many media type parameters", "not multipart/form-data with a boundary"}};
}
using sys::make_error_code;

// No media type carries more than a handful of parameters; the bound keeps a hostile header of
// a megabyte from costing more than its reading.
constexpr std::size_t maxMediaTypeParameters = 64;

// Reads text into out. A MediaTypeError when the text is not a media type, or a parameter is
// malformed or repeated, or there are too many parameters; out is left as it was then.
std::error_code parseMediaType(std::string_view text, MediaType& out);

}  // namespace forms
