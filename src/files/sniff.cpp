/*
 * Guesses a content type from the leading bytes of a resource. The data is cut to sniffLength,
 * then tried against HTML openings, the masked signatures, the mp4 and webm structure checks and
 * the archive signatures, and the first match decides. What matches nothing is told apart by its
 * bytes: one binary control byte makes it an octet stream, otherwise it is plain text. The tables
 * are constant and nothing is kept between calls.
 */
#include "files/sniff.hpp"

#include <cstdint>

namespace files {
namespace {

using Bytes = std::string_view;

bool whitespace(unsigned char c) {
    return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) are left out as they occur in text.
// Bytes from 0x80 up are not binary either, so UTF-8 text stays text.
bool binaryByte(unsigned char c) {
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// A pattern with a mask: byte i matches when (data[i] & mask[i]) == pattern[i].
struct Masked {
    // Both must have the same length, since matches() indexes mask by the pattern's positions.
    // Where the mask is 0x00 the pattern byte must be 0x00 too, or the entry could never match.
    Bytes pattern, mask;
    std::string_view type;
    bool skipWhitespace = false;
};

bool matches(Bytes data, const Masked& m) {
    std::size_t i = 0;
    if (m.skipWhitespace)
        while (i < data.size() && whitespace(static_cast<unsigned char>(data[i]))) ++i;
    // i stops at data.size() at the latest, so the subtraction cannot wrap. Bytes under a zero
    // mask must still be present: a UTF-8 byte order mark alone, three bytes, does not match its
    // four-byte pattern.
    if (data.size() - i < m.pattern.size()) return false;
    for (std::size_t k = 0; k < m.pattern.size(); ++k)
        if ((static_cast<unsigned char>(data[i + k]) & static_cast<unsigned char>(m.mask[k])) !=
            static_cast<unsigned char>(m.pattern[k]))
            return false;
    return true;
}

// An HTML tag or comment opening: leading whitespace skipped, letters matched in any case,
// then a space or ">".
bool htmlOpening(Bytes data, Bytes tag) {
    std::size_t i = 0;
    while (i < data.size() && whitespace(static_cast<unsigned char>(data[i]))) ++i;
    // The extra byte is the terminator read below, so data that ends right after the tag name does
    // not match.
    if (data.size() - i < tag.size() + 1) return false;
    for (std::size_t k = 0; k < tag.size(); ++k) {
        char c = data[i + k];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        if (c != tag[k]) return false;
    }
    char end = data[i + tag.size()];
    // The terminator keeps short tags from matching longer names: "<b>" matches "<B", while
    // "<blockquote>" does not. It applies to comments as well, so "<!--x" is no match.
    return end == ' ' || end == '>';
}

// Written in upper case because htmlOpening raises only the data's letters before comparing.
constexpr std::string_view htmlTags[] = {
    "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
    "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};

using namespace std::string_view_literals;

// The exact-signature rules, in the order they are tried.
const Masked signatures[] = {
    {"<?xml"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "text/xml; charset=utf-8", true},
    {"%PDF-"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/pdf"},
    {"%!PS-Adobe-"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/postscript"},
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"},
    // Images.
    {"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
    {"BM"sv, "\xFF\xFF"sv, "image/bmp"},
    {"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
    {"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    {"\x89PNG\r\n\x1A\n"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/png"},
    {"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, "image/jpeg"},
    // Audio and video with fixed signatures.
    {"FORM\0\0\0\0AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"},
    {"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"},
    {"RIFF\0\0\0\0AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
};

// These are tried before the scan for binary bytes, which would otherwise turn them into octet
// streams: gzip has 0x08 in its signature and zip 0x03.
const Masked archives[] = {
    {"\x1F\x8B\x08"sv, "\xFF\xFF\xFF"sv, "application/x-gzip"},
    {"PK\x03\x04"sv, "\xFF\xFF\xFF\xFF"sv, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/x-rar-compressed"},
};

// The caller makes sure that four bytes are there from at. Each goes through unsigned char so that
// values from 0x80 up are not sign-extended into the higher bits.
std::uint32_t bigEndian32(Bytes d, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(d[at])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 3]));
}

// An ISO base media file whose "ftyp" box names an mp4 brand, as major or compatible brand.
bool mp4(Bytes d) {
    if (d.size() < 12) return false;
    std::uint32_t boxSize = bigEndian32(d, 0);
    // The whole box must lie within the data, which the caller has already cut to sniffLength, so
    // a longer box is not recognised.
    if (d.size() < boxSize || boxSize % 4 != 0) return false;
    if (d.substr(4, 4) != "ftyp") return false;
    if (d.substr(8, 3) == "mp4") return true;
    // The major brand is at offset 8 and the four bytes at 12 are a version, so the compatible
    // brands start at 16. A box of 24 bytes has two of them, at 16 and 20.
    for (std::size_t at = 16; at < boxSize; at += 4)
        if (at + 3 <= d.size() && d.substr(at, 3) == "mp4") return true;
    return false;
}

// Length of an EBML variable-size integer, from the leading zero bits of its first byte.
std::size_t vintLength(unsigned char first) {
    // 0x84 has its top bit set and gives 1, 0x40 gives 2, and a zero byte gives 9, where the bound
    // on n ends the loop.
    std::size_t n = 1;
    for (unsigned char mask = 0x80; n <= 8 && !(first & mask); mask >>= 1) ++n;
    return n;
}

// An EBML document whose DocType element (0x42 0x82) says "webm", near the start.
bool webm(Bytes d) {
    if (d.size() < 4 || d.substr(0, 4) != "\x1A\x45\xDF\xA3"sv) return false;
    // The element's id must begin at an offset from 4 to 37, and the first one found decides the
    // answer.
    for (std::size_t i = 4; i + 1 < d.size() && i < 38; ++i) {
        if (d[i] != '\x42' || d[i + 1] != '\x82') continue;
        std::size_t at = i + 2;
        if (at >= d.size()) return false;
        // Only the width of the size field is used, to step over it; its value is not read. For 42
        // 82 84 "webm" the width is 1, which puts at on the "w".
        at += vintLength(static_cast<unsigned char>(d[at]));
        if (at + 4 > d.size()) return false;
        // The value may be padded with leading zero bytes.
        while (at < d.size() && d[at] == '\0') ++at;
        // Skipping the padding may leave fewer than four bytes; substr then gives a shorter text,
        // which does not compare equal.
        return d.substr(at, 4) == "webm";
    }
    return false;
}

}  // namespace

std::string_view sniffContentType(std::string_view data) {
    data = data.substr(0, sniffLength);
    for (auto tag : htmlTags)
        if (htmlOpening(data, tag)) return "text/html; charset=utf-8";
    for (const auto& s : signatures)
        if (matches(data, s)) return s.type;
    if (mp4(data)) return "video/mp4";
    if (webm(data)) return "video/webm";
    for (const auto& s : archives)
        if (matches(data, s)) return s.type;
    // Empty data passes this loop untouched and so counts as plain text.
    for (char c : data)
        if (binaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
    return "text/plain; charset=utf-8";
}

}  // namespace files
