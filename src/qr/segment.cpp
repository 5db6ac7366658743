// Optimal segmentation by dynamic programming over the three modes. Costs are counted in
// sixths of a bit, so that a numeric digit (10/3 bits) and an alphanumeric character (11/2)
// are whole numbers; a segment's real length is its cost rounded up to a whole bit, which is
// exactly the standard's packing of digit triples and character pairs.
#include "qr/segment.hpp"

#include <array>
#include <limits>

namespace qr {
namespace {

constexpr int modeCount = 3;
constexpr std::array<Mode, modeCount> modes = {Mode::numeric, Mode::alphanumeric, Mode::byte};

long charCost(Mode m) {
    switch (m) {
        case Mode::numeric:
            return 20;  // 10/3 bits
        case Mode::alphanumeric:
            return 33;  // 11/2 bits
        case Mode::byte:
            return 48;  // 8 bits
    }
    return 48;
}

bool fits(Mode m, char c) {
    switch (m) {
        case Mode::numeric:
            return isNumeric(c);
        case Mode::alphanumeric:
            return isAlphanumeric(c);
        case Mode::byte:
            return true;
    }
    return false;
}

long roundUpToBit(long sixths) {
    return (sixths + 5) / 6 * 6;
}

long dataBits(Mode m, std::size_t n) {
    auto len = static_cast<long>(n);
    switch (m) {
        case Mode::numeric:
            return len / 3 * 10 + (len % 3 == 0 ? 0 : len % 3 == 1 ? 4 : 7);
        case Mode::alphanumeric:
            return len / 2 * 11 + (len % 2) * 6;
        case Mode::byte:
            return len * 8;
    }
    return 0;
}

}  // namespace

bool isNumeric(char c) {
    return c >= '0' && c <= '9';
}

bool isAlphanumeric(char c) {
    if (isNumeric(c) || (c >= 'A' && c <= 'Z')) return true;
    switch (c) {
        case ' ':
        case '$':
        case '%':
        case '*':
        case '+':
        case '-':
        case '.':
        case '/':
        case ':':
            return true;
        default:
            return false;
    }
}

int countBits(Mode mode, int version) {
    const int range = version <= 9 ? 0 : version <= 26 ? 1 : 2;
    static constexpr int widths[3][3] = {{10, 12, 14}, {9, 11, 13}, {8, 16, 16}};
    return widths[static_cast<int>(mode)][range];
}

std::vector<Segment> optimalSegments(std::string_view text, int version) {
    const std::size_t n = text.size();
    if (n == 0) return {};
    constexpr long infinite = std::numeric_limits<long>::max() / 4;

    // cost[m] = least cost of the prefix so far with its last segment (still open) in mode m;
    // from[i][m] = the mode the character before i was in on that best path.
    std::array<long, modeCount> cost{};
    std::array<long, modeCount> header{};
    for (int m = 0; m < modeCount; ++m) {
        header[m] = (4 + countBits(modes[m], version)) * 6L;
        cost[m] = header[m];  // as if a segment of this mode had just been opened
    }
    std::vector<std::array<int, modeCount>> from(n);

    for (std::size_t i = 0; i < n; ++i) {
        std::array<long, modeCount> next;
        next.fill(infinite);
        for (int m = 0; m < modeCount; ++m) {
            if (!fits(modes[m], text[i])) continue;
            for (int p = 0; p < modeCount; ++p) {
                if (cost[p] >= infinite) continue;
                long c;
                if (i == 0) {
                    if (p != m) continue;
                    c = cost[m] + charCost(modes[m]);
                } else if (p == m) {
                    c = cost[p] + charCost(modes[m]);
                } else {
                    c = roundUpToBit(cost[p]) + header[m] + charCost(modes[m]);
                }
                if (c < next[m]) {
                    next[m] = c;
                    from[i][m] = p;
                }
            }
        }
        cost = next;
    }

    // Walk back from the cheapest final mode, then turn the per-character modes into runs.
    int m = 0;
    for (int k = 1; k < modeCount; ++k)
        if (roundUpToBit(cost[k]) < roundUpToBit(cost[m])) m = k;
    std::vector<Mode> charModes(n);
    for (std::size_t i = n; i-- > 0;) {
        charModes[i] = modes[m];
        m = from[i][m];
    }
    std::vector<Segment> out;
    for (std::size_t i = 0; i < n; ++i) {
        if (out.empty() || out.back().mode != charModes[i]) out.push_back({charModes[i], i, 0});
        ++out.back().length;
    }
    return out;
}

long totalBits(const std::vector<Segment>& segments, int version) {
    long bits = 0;
    for (const auto& s : segments) {
        const int cc = countBits(s.mode, version);
        if (s.length >= (std::size_t{1} << cc)) return -1;
        bits += 4 + cc + dataBits(s.mode, s.length);
    }
    return bits;
}

}  // namespace qr
