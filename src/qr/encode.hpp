// QR codes (model 2) at error-correction level M, as a symbol.
#pragma once

#include <cstdint>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

namespace qr {

// Why a text has no QR picture.
enum class Error {
    tooLong = 1,     // no version holds the text
    encoderRefused,  // the library refused the symbol that our capacity check let through
    pngFailed,       // libpng could not write the picture
};

const std::error_category& category();
std::error_code make_error_code(Error error);

struct Symbol {
    int version = 0;
    int size = 0;                    // modules across, without the quiet zone
    std::vector<std::uint8_t> dark;  // size * size, row by row
    bool at(int x, int y) const { return dark[static_cast<std::size_t>(y) * size + x] != 0; }
};

// Data capacity in bits of a version (1 to 40) at level M.
long capacityBits(int version);

// Encodes the text's bytes at level M in the smallest version that holds its shortest
// segmentation, the mask chosen by the standard's penalty rule.
std::error_code encodeSymbol(std::string_view text, Symbol& out);

}  // namespace qr

template <>
struct std::is_error_code_enum<qr::Error> : std::true_type {};
