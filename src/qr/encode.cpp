// Segmentation and version choice are ours; qrcodegen builds the symbol (error correction,
// placement, masking) for exactly the version chosen, without raising the level.
#include "qr/encode.hpp"

#include <exception>
#include <qrcodegen/qrcodegen.hpp>
#include <string>

#include "qr/segment.hpp"

namespace qr {
namespace {

// Data codewords per version at level M (ISO/IEC 18004, table 7).
constexpr int dataCodewordsM[41] = {0,    16,   28,   44,   64,   86,   108,  124,  154,  182,  216,  254,  290,  334,
                                    365,  415,  453,  507,  563,  627,  669,  714,  782,  860,  914,  1000, 1062, 1128,
                                    1193, 1267, 1373, 1455, 1541, 1631, 1725, 1812, 1914, 1992, 2102, 2216, 2334};

struct VersionRange {
    int first, last;
};
constexpr VersionRange ranges[] = {{1, 9}, {10, 26}, {27, 40}};

std::vector<qrcodegen::QrSegment> toLibrary(std::string_view text, const std::vector<Segment>& segments) {
    std::vector<qrcodegen::QrSegment> out;
    out.reserve(segments.size());
    for (const auto& s : segments) {
        std::string part(text.substr(s.begin, s.length));
        switch (s.mode) {
            case Mode::numeric:
                out.push_back(qrcodegen::QrSegment::makeNumeric(part.c_str()));
                break;
            case Mode::alphanumeric:
                out.push_back(qrcodegen::QrSegment::makeAlphanumeric(part.c_str()));
                break;
            case Mode::byte:
                out.push_back(qrcodegen::QrSegment::makeBytes(std::vector<std::uint8_t>(part.begin(), part.end())));
                break;
        }
    }
    return out;
}

}  // namespace

long capacityBits(int version) {
    return version >= 1 && version <= 40 ? dataCodewordsM[version] * 8L : 0;
}

std::error_code encodeSymbol(std::string_view text, Symbol& out) {
    for (const auto& range : ranges) {
        // Count-field widths are the same across a range, so one segmentation serves it all.
        auto segments = optimalSegments(text, range.last);
        long bits = totalBits(segments, range.last);
        if (bits < 0) continue;
        for (int v = range.first; v <= range.last; ++v) {
            if (bits > capacityBits(v)) continue;
            try {
                auto code = qrcodegen::QrCode::encodeSegments(toLibrary(text, segments), qrcodegen::QrCode::Ecc::MEDIUM,
                                                              v, v, -1, false);
                out.version = code.getVersion();
                out.size = code.getSize();
                out.dark.resize(static_cast<std::size_t>(code.getSize()) * code.getSize());
                for (int y = 0; y < code.getSize(); ++y)
                    for (int x = 0; x < code.getSize(); ++x)
                        out.dark[static_cast<std::size_t>(y) * code.getSize() + x] = code.getModule(x, y);
                return {};
            } catch (const std::exception&) {
                // The library reports by throwing; our capacity check keeps that from happening.
                return Error::encoderRefused;
            }
        }
    }
    return Error::tooLong;
}

}  // namespace qr
