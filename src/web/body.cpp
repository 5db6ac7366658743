// The error category of capped body reads, and the check of a declared length.
#include "web/body.hpp"

namespace web {
std::error_code checkDeclaredLength(http::Exchange& ex, std::uint64_t cap) {
    if (auto length = ex.declaredLength(); length && *length > cap) {
        ex.closeAfter();
        return BodyError::tooLarge;
    }
    return {};
}

}  // namespace web
