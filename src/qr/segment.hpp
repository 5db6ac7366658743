// Splits a text into numeric, alphanumeric and byte segments so that its QR bit stream is
// as short as possible for a given version's count-field widths.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace qr {

enum class Mode { numeric, alphanumeric, byte };

struct Segment {
    Mode mode;
    std::size_t begin;   // byte offset into the text
    std::size_t length;  // in bytes (= characters)
};

bool isNumeric(char c);
bool isAlphanumeric(char c);

// Width of a segment's character count field in the given version (1 to 40).
int countBits(Mode mode, int version);

// A shortest segmentation of text for the given version; empty for an empty text.
std::vector<Segment> optimalSegments(std::string_view text, int version);

// Bits of the segments' stream (mode indicators, counts and data) in the given version, or -1
// when a segment holds more characters than its count field can say.
long totalBits(const std::vector<Segment>& segments, int version);

}  // namespace qr
