// The error category of capped body reads, and the check of a declared length.
#include "web/body.hpp"

#include "sys/errors.hpp"

namespace web {
namespace {

const char* describe(BodyError value) {
    switch (value) {
        case BodyError::tooLarge:
            return "body too large";
        case BodyError::readFailed:
            return "body read failed";
        case BodyError::refused:
            return "body refused";
    }
    return "unknown body error";
}

}  // namespace

const std::error_category& bodyCategory() {
    return sys::enumCategory<BodyError>("body", describe);
}

std::error_code make_error_code(BodyError e) {
    return {static_cast<int>(e), bodyCategory()};
}

std::error_code checkDeclaredLength(http::Exchange& ex, std::uint64_t cap) {
    if (auto length = ex.declaredLength(); length && *length > cap) {
        ex.closeAfter();
        return BodyError::tooLarge;
    }
    return {};
}

}  // namespace web
