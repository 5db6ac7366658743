// Finding line ends in a body that arrives in pieces: the one scan the multipart parser and the
// quoted-printable decoder share.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace forms {

// The start of data up to the end of its first line: that line's bytes with its "\n", or, with
// no "\n" in data, all of data, a line to be continued by the next piece.
struct LineScan {
    std::size_t length;
    bool ended;  // whether the "\n" is in data
};

// memchr, which looks at a word at a time: the scan passes over every byte of a part's header
// block and of its quoted-printable content.
inline LineScan scanLine(std::string_view data) {
    if (data.empty()) return {0, false};
    const void* p = std::memchr(data.data(), '\n', data.size());
    if (!p) return {data.size(), false};
    return {static_cast<std::size_t>(static_cast<const char*>(p) - data.data()) + 1, true};
}

}  // namespace forms
