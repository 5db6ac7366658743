// The boundary of a form's Content-Type; the form reader itself is a template in its header.
#include "forms/formdata.hpp"

namespace forms {

std::optional<std::string> formBoundary(std::string_view contentType) {
    MediaType type;
    if (parseMediaType(contentType, type) || type.type != "multipart/form-data") return std::nullopt;
    auto boundary = type.param("boundary");
    if (!boundary) return std::nullopt;
    return std::string(*boundary);
}

}  // namespace forms
