// QR codes (model 2) at error-correction level M, as a symbol.
#pragma once

#include <cstdint>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "sys/errors.hpp"

namespace qr {

// Why a text has no QR picture.
enum class Error {
    tooLong = 1,     // no version holds the text
    encoderRefused,  // the library refused the symbol that our capacity check let through
    pngFailed,       // libpng could not write the picture
};

// The category of Error and the message of each value, in order.
constexpr auto errorTexts(Error) {
    return sys::ErrorTexts{
        "qr", {"content too long to encode", "the encoder refused the text", "png: the picture could not be written"}};
}
using sys::make_error_code;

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
