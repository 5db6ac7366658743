// The boundary of a form's Content-Type; the form reader itself is a template in its header.
#include "forms/formdata.hpp"

namespace forms {

sys::Result<std::string> formBoundary(std::string_view contentType) {
    MediaType type;
    if (auto error = parseMediaType(contentType, type)) return error;
    auto boundary = type.param("boundary");
    if (type.type != "multipart/form-data" || !boundary) return MediaTypeError::notForm;
    return std::string(*boundary);
}

}  // namespace forms
