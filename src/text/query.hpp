// Form-encoded query strings, as browsers and curl send them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace text {

struct Query {
    std::vector<std::pair<std::string, std::string>> pairs;  // in order, duplicates kept
    bool malformed = false;                                  // a piece held ";" or a bad "%" escape and was skipped

    // The first value collected for key.
    std::optional<std::string_view> first(std::string_view key) const;
};

// Splits on "&", skips empty pieces and those holding ";" or a bad escape, splits each at its
// first "=" and decodes "+" and "%XX" in key and value.
Query parseQuery(std::string_view raw);

// The value parseQuery(raw).first(key) would give, without collecting the other pairs: a view
// into raw where the value has no escapes, else into scratch, which holds its decoding.
std::optional<std::string_view> firstQueryValue(std::string_view raw, std::string_view key, std::string& scratch);

}  // namespace text
