// QR encoding: shortest segmentation, the version rule at level M, the capacity table, and
// the PNG's chunks, sampling and quiet zone.
#include <gtest/gtest.h>
#include <zlib.h>

#include <qrcodegen/qrcodegen.hpp>
#include <random>

#include "qr/encode.hpp"
#include "qr/png.hpp"
#include "qr/segment.hpp"

namespace {

using qr::Mode;

// Least bits over every way of giving each character a mode, for checking the DP.
long bruteForceBits(const std::string& text, int version) {
    // `pick` holds one mode number per character and is counted up like a number in base 3, so all
    // 3^n assignments are tried. The cost grows accordingly; callers must keep the text short.
    const std::size_t n = text.size();
    long best = -1;
    std::vector<int> pick(n, 0);
    for (;;) {
        bool valid = true;
        std::vector<qr::Segment> segs;
        // Neighbouring characters with the same mode are merged into one segment, so a run pays
        // for its header once. An assignment that gives a character a mode unable to hold it is
        // dropped.
        for (std::size_t i = 0; i < n && valid; ++i) {
            auto m = static_cast<Mode>(pick[i]);
            if ((m == Mode::numeric && !qr::isNumeric(text[i])) ||
                (m == Mode::alphanumeric && !qr::isAlphanumeric(text[i])))
                valid = false;
            else if (!segs.empty() && segs.back().mode == m)
                ++segs.back().length;
            else
                segs.push_back({m, i, 1});
        }
        if (valid) {
            long bits = qr::totalBits(segs, version);
            if (best < 0 || bits < best) best = bits;
        }
        // Add one with carry: a digit that reaches 3 goes back to 0 and the next one is raised, so
        // {2, 2, 0} becomes {0, 0, 1}. When the carry runs past the last digit, every assignment
        // has been seen.
        std::size_t i = 0;
        while (i < n && ++pick[i] == 3) pick[i++] = 0;
        if (i == n) return best;
    }
}

TEST(Segmentation, IsAsShortAsAnyOtherSplit) {
    // The seed is fixed, so each run tests the same texts and a failure can be repeated.
    std::mt19937 rng(7);
    // The characters cover all three modes: digits, then A, Z, colon, slash and space for
    // alphanumeric, and a, z, ? and = that need bytes.
    const std::string alphabet = "0123456789AZ:/ az?=";
    for (int round = 0; round < 300; ++round) {
        // One to eight characters: at most 3^8 = 6561 assignments for the brute force.
        std::string text(1 + rng() % 8, ' ');
        for (auto& c : text) c = alphabet[rng() % alphabet.size()];
        // One version from each group (1 to 9, 10 to 26, 27 to 40), because the width of a
        // segment's length field changes between them and with it the best split.
        for (int version : {1, 10, 27}) {
            auto segs = qr::optimalSegments(text, version);
            // Segments must follow one another without gap or overlap; otherwise a split could
            // look cheap by leaving text out.
            std::size_t covered = 0;
            for (const auto& s : segs) {
                ASSERT_EQ(s.begin, covered) << text;
                covered += s.length;
            }
            ASSERT_EQ(covered, text.size()) << text;
            // Costs are compared, not the splits themselves, since different splits can cost the
            // same.
            ASSERT_EQ(qr::totalBits(segs, version), bruteForceBits(text, version)) << text << " v" << version;
        }
    }
}

TEST(Segmentation, SplitsLongRunsOutOfByteMode) {
    // A long digit run pays for its own segment; a short one does not.
    auto segs = qr::optimalSegments("http://a/?t=12345678901234567890", 1);
    // In version 1 a byte segment's header takes 12 bits and a numeric one's 14. The 12 leading
    // characters and 20 digits cost 12 + 96 + 14 + 67 = 189 bits when split, against 12 + 256 =
    // 268 as bytes.
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[1].mode, Mode::numeric);
    EXPECT_EQ(segs[1].length, 20u);
    // Two digits cost 14 + 7 = 21 bits as their own segment but 16 as bytes, so the text stays
    // whole.
    EXPECT_EQ(qr::optimalSegments("http://a/?t=12", 1).size(), 1u);
    EXPECT_TRUE(qr::optimalSegments("", 1).empty());
}

TEST(Capacity, MatchesTheEncoderForEveryVersion) {
    for (int v = 1; v <= 40; ++v) {
        // The length field of a byte segment has 8 bits up to version 9 and 16 from version 10.
        const int cc = v <= 9 ? 8 : 16;
        // What remains after the 4 mode bits and the length field, in whole bytes. Version 1 holds
        // 128 bits at level M: (128 - 4 - 8) / 8 gives 14.
        const long fit = (qr::capacityBits(v) - 4 - cc) / 8;
        auto segment = [](long n) {
            return std::vector<qrcodegen::QrSegment>{
                qrcodegen::QrSegment::makeBytes(std::vector<std::uint8_t>(static_cast<std::size_t>(n), 'a'))};
        };
        auto ecc = qrcodegen::QrCode::Ecc::MEDIUM;
        // Giving v as both least and greatest version pins the symbol's size, and the last
        // argument keeps the encoder from raising the level. One byte more must then fail, so a
        // table entry wrong by a whole codeword shows up.
        EXPECT_NO_THROW(qrcodegen::QrCode::encodeSegments(segment(fit), ecc, v, v, -1, false)) << v;
        EXPECT_ANY_THROW(qrcodegen::QrCode::encodeSegments(segment(fit + 1), ecc, v, v, -1, false)) << v;
    }
}

TEST(EncodeSymbol, PicksTheSmallestVersionAtLevelM) {
    struct Case {
        std::size_t bytes;
        // The lengths sit on both sides of a limit: 14 and 15, 62 and 63, 2331 and 2332.
        int version;  // 0: too long
    } cases[] = {{1, 1}, {14, 1}, {15, 2}, {62, 4}, {63, 5}, {2331, 40}, {2332, 0}};
    for (const auto& c : cases) {
        const std::string text(c.bytes, 'a');
        qr::Symbol symbol;
        auto error = qr::encodeSymbol(text, symbol);
        if (c.version == 0) {
            EXPECT_EQ(error, qr::Error::tooLong) << c.bytes;
            EXPECT_EQ(error.message(), "content too long to encode");
            // No picture of an empty symbol stands in for the text.
            std::string png;
            EXPECT_EQ(qr::encodePng(text, 256, png), qr::Error::tooLong);
            EXPECT_EQ(png, "");
            continue;
        }
        ASSERT_FALSE(error) << c.bytes << ": " << error.message();
        EXPECT_EQ(symbol.version, c.version) << c.bytes;
        EXPECT_EQ(symbol.size, 4 * c.version + 17);
        // The two highest format bits next to the top-left finder read 1, 0 only for level M:
        // a level raised to H (which one byte in version 1 would allow) reads 0, 0.
        EXPECT_TRUE(symbol.at(0, 8)) << c.bytes;
        EXPECT_FALSE(symbol.at(1, 8)) << c.bytes;
    }
}

struct Chunk {
    std::string type;
    std::string data;
};

// Each byte goes through unsigned char first: where char is signed, a byte of 0x80 or more would
// otherwise extend its sign over the higher bits. The caller must make sure that four bytes are
// there.
std::uint32_t be32(const std::string& s, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 |
           static_cast<unsigned char>(s[at + 3]);
}

std::vector<Chunk> chunks(const std::string& png) {
    std::vector<Chunk> out;
    // Skips the 8-byte PNG signature.
    std::size_t at = 8;
    // Twelve bytes are the least a chunk takes: length, type and CRC at four each, with no data.
    while (at + 12 <= png.size()) {
        std::uint32_t len = be32(png, at);
        out.push_back({png.substr(at + 4, 4), png.substr(at + 8, len)});
        // The CRC covers the type and the data but not the length field, hence the start at `at +
        // 4` and the size `len + 4`.
        std::uint32_t crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(png.data() + at + 4), static_cast<uInt>(len + 4)));
        EXPECT_EQ(crc, be32(png, at + 8 + len)) << out.back().type;
        at += 12 + len;
    }
    // Bytes left over after the last chunk would make these differ.
    EXPECT_EQ(at, png.size());
    return out;
}

// The picture's pixels (true = black), unpacked from the one IDAT.
std::vector<std::vector<bool>> pixels(const std::string& idat) {
    // A row is one filter byte and 256 / 8 = 32 bytes of pixels, 33 in all. The buffer has exactly
    // the expected size, so a longer stream fails to unpack and a shorter one shows in `len`.
    std::string raw(256 * 33, '\0');
    uLongf len = raw.size();
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &len, reinterpret_cast<const Bytef*>(idat.data()),
                         idat.size()),
              Z_OK);
    EXPECT_EQ(len, raw.size());
    std::vector<std::vector<bool>> px(256, std::vector<bool>(256));
    for (int y = 0; y < 256; ++y) {
        // Filter 0 means the row's bytes are the pixels themselves; pixels() undoes no other
        // filter.
        EXPECT_EQ(raw[y * 33], 0) << "filter of row " << y;
        // The leftmost pixel is the highest bit: x = 10 is in the row's second pixel byte, shifted
        // right by 5.
        for (int x = 0; x < 256; ++x)
            px[y][x] = (static_cast<unsigned char>(raw[y * 33 + 1 + x / 8]) >> (7 - x % 8)) & 1;
    }
    return px;
}

TEST(EncodePng, WritesTheFixedLayout) {
    std::string png;
    auto error = qr::encodePng("http://192.168.1.20:8088/?token=0123456789abcdef0123456789abcdef", 256, png);
    ASSERT_FALSE(error) << error.message();
    ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    auto cs = chunks(png);
    ASSERT_EQ(cs.size(), 4u);
    EXPECT_EQ(cs[0].type, "IHDR");
    // The length is given because the string holds NUL bytes. It reads: width 256, height 256, one
    // bit per pixel, palette colour, and zeros for compression, filter and interlace.
    EXPECT_EQ(cs[0].data, std::string("\0\0\1\0\0\0\1\0\1\3\0\0\0", 13));
    EXPECT_EQ(cs[1].type, "PLTE");
    // White is entry 0 and black entry 1, which is why pixels() takes a set bit as black.
    EXPECT_EQ(cs[1].data, std::string("\xff\xff\xff\0\0\0", 6));
    EXPECT_EQ(cs[2].type, "IDAT");
    EXPECT_EQ(cs[3].type, "IEND");
    EXPECT_EQ(cs[3].data, "");
    // zlib header: deflate, and the flag for the best compression level.
    ASSERT_GE(cs[2].data.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(cs[2].data[0]) & 0x0f, 8);
    EXPECT_EQ(static_cast<unsigned char>(cs[2].data[1]) >> 6, 3);
}

TEST(EncodePng, SamplesTheNearestModuleWithAQuietZone) {
    for (std::size_t length : {14, 62, 400, 2331}) {
        const std::string text(length, 'a');
        qr::Symbol symbol;
        ASSERT_FALSE(qr::encodeSymbol(text, symbol));
        std::string png;
        auto error = qr::encodePng(text, 256, png);
        ASSERT_FALSE(error) << error.message();
        auto px = pixels(chunks(png)[2].data);
        // Four light modules on either side of the symbol.
        const int n = symbol.size + 8;
        for (int y = 0; y < 256; ++y) {
            for (int x = 0; x < 256; ++x) {
                // Integer division picks the module: for version 4, n is 41, so x = 24 gives 3 - 4
                // = -1, still quiet zone, and x = 25 gives module 0. The bounds are checked before
                // at() is called.
                int mx = x * n / 256 - 4, my = y * n / 256 - 4;
                bool dark = mx >= 0 && my >= 0 && mx < symbol.size && my < symbol.size && symbol.at(mx, my);
                ASSERT_EQ(px[y][x], dark) << length << " at " << x << "," << y;
            }
        }
    }
}

TEST(EncodePng, Version4LeavesItsQuietZoneWhite) {
    std::string png;
    ASSERT_FALSE(qr::encodePng(std::string(62, 'a'), 256, png));
    auto px = pixels(chunks(png)[2].data);
    auto columnWhite = [&](int x) {
        for (int y = 0; y < 256; ++y)
            if (px[y][x]) return false;
        return true;
    };
    auto rowWhite = [&](int y) {
        for (int x = 0; x < 256; ++x)
            if (px[y][x]) return false;
        return true;
    };
    // Version 4 has 33 modules, 41 with the margins. Its last column is still sampled at x = 231
    // (231 * 41 / 256 = 36, module 32), so white begins again at 232.
    for (int i = 0; i < 25; ++i) EXPECT_TRUE(columnWhite(i) && rowWhite(i)) << i;
    for (int i = 232; i < 256; ++i) EXPECT_TRUE(columnWhite(i) && rowWhite(i)) << i;
    // The finder patterns start right inside the quiet zone.
    EXPECT_TRUE(px[25][25]);
    // Indices are row first, then column: this is the top right corner, the next line the bottom
    // left. The bottom right has no finder pattern, so it is not checked.
    EXPECT_TRUE(px[25][231]);
    EXPECT_TRUE(px[231][25]);
}

}  // namespace
