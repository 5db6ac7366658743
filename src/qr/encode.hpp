// QR codes (model 2) at error-correction level M, as a symbol or as a two-colour PNG picture.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qr {

// The message for a text that no version holds.
inline constexpr const char* tooLong = "content too long to encode";

struct Symbol {
    int version = 0;
    int size = 0;                    // modules across, without the quiet zone
    std::vector<std::uint8_t> dark;  // size * size, row by row
    bool at(int x, int y) const { return dark[static_cast<std::size_t>(y) * size + x] != 0; }
};

struct SymbolResult {
    Symbol symbol;
    std::string error;  // empty on success
};

struct PngResult {
    std::string png;
    std::string error;  // empty on success
};

// Data capacity in bits of a version (1 to 40) at level M.
long capacityBits(int version);

// Encodes the text's bytes at level M in the smallest version that holds its shortest
// segmentation, the mask chosen by the standard's penalty rule.
SymbolResult encodeSymbol(std::string_view text);

// The symbol with a 4-module quiet zone, sampled to size x size pixels (nearest module),
// as a PNG: bit depth 1, palette white then black, one IDAT at level 9, no other chunks.
PngResult renderPng(const Symbol& symbol, int size);

// encodeSymbol then renderPng.
PngResult encodePng(std::string_view text, int size);

}  // namespace qr
