// QR symbols as two-colour PNG pictures.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "qr/encode.hpp"

namespace qr {

// The symbol with a 4-module quiet zone, sampled to size x size pixels (nearest module), as a
// PNG in out: bit depth 1, palette white then black, one IDAT at level 9, no other chunks.
std::error_code renderPng(const Symbol& symbol, int size, std::string& out);

// encodeSymbol then renderPng.
std::error_code encodePng(std::string_view text, int size, std::string& out);

}  // namespace qr
