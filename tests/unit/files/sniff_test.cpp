// Content sniffing of data whose type nobody declared.
#include "files/sniff.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

// Feeds byte strings to sniffContentType and checks the type it names from their content alone.
// Signatures and markup decide first; what matches none is plain text, unless it holds binary
// control bytes, which make it application/octet-stream. Empty data counts as text. Leading white
// space is skipped before markup, and HTML tags match in any case while "<?xml" must be lower
// case. The second test pins how far into the data the sniffer looks.
TEST(Sniff, Table) {
    struct Case {
        // A std::string, because many samples contain NUL bytes. Those rows need the s suffix:
        // without it the icon sample, which starts with a NUL, would become an empty string. Some
        // literals are split because a hex escape takes in every hex digit that follows, so "\x18"
        // directly before "ftyp" would swallow the f.
        std::string data;
        const char* type;
    } cases[] = {
        {"", "text/plain; charset=utf-8"},
        {"hello, world\n", "text/plain; charset=utf-8"},
        {"caf\xc3\xa9 \x1b[0m", "text/plain; charset=utf-8"},  // escape (0x1B) and UTF-8 are text
        {"\x01\x02"s, "application/octet-stream"},
        {"text then a NUL\0"s, "application/octet-stream"},
        {" \n\t<!DOCTYPE html><html>", "text/html; charset=utf-8"},
        {"<HtMl>", "text/html; charset=utf-8"},
        {"<p class=x>", "text/html; charset=utf-8"},
        {"<!-- note -->", "text/html; charset=utf-8"},
        {"<html", "text/plain; charset=utf-8"},  // no space or ">" after the tag
        {"<pre>", "text/plain; charset=utf-8"},  // "<p" must end the tag name
        {"<bx>", "text/plain; charset=utf-8"},
        {"  <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        {"<?XML", "text/plain; charset=utf-8"},
        {"%PDF-1.7", "application/pdf"},
        {"%!PS-Adobe-3.0", "application/postscript"},
        {"\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
        {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
        {"\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
        {"GIF89a....", "image/gif"},
        {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
        {"\xFF\xD8\xFF\xE0", "image/jpeg"},
        {"BMxxxx", "image/bmp"},
        {"\0\0\1\0\1\0"s, "image/x-icon"},
        {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
        {"RIFF\x10\0\0\0WAVEfmt "s, "audio/wave"},
        {"RIFF\x10\0\0\0"
         "AVI LIST"s,
         "video/avi"},
        {"ID3\x03\0"s, "audio/mpeg"},
        {"OggS\0\x02"s, "application/ogg"},
        {"MThd\0\0\0\x06\0\x01"s, "audio/midi"},
        {"FORM\0\0\0\x10"
         "AIFFCOMM"s,
         "audio/aiff"},
        {"\0\0\0\x18"
         "ftypisom\0\0\0\0isommp41"s,
         "video/mp4"},
        {"\0\0\0\x14"
         "ftypmp42\0\0\0\0mp42"s,
         "video/mp4"},
        {"\0\0\0\x14"
         "ftypqt  \0\0\0\0qt  "s,
         "application/octet-stream"},
        {"\x1A\x45\xDF\xA3\x01\0\0\0\0\0\0\x1F\x42\x86\x81\x01\x42\x82\x84webm"s, "video/webm"},
        {"\x1A\x45\xDF\xA3\x01\0\0\0\0\0\0\x1F\x42\x82\x88matroska"s, "application/octet-stream"},
        {"\x1F\x8B\x08\0"s, "application/x-gzip"},
        {"PK\x03\x04\x14\0"s, "application/zip"},
        {"Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
    };
    // The expected type is wrapped in a string_view so that text is compared, not pointers;
    // PrintToString makes binary samples readable in a failure message.
    for (const auto& c : cases)
        EXPECT_EQ(files::sniffContentType(c.data), std::string_view(c.type)) << testing::PrintToString(c.data);
}

TEST(Sniff, LooksOnlyAtTheFirstBytes) {
    // The text fills the window exactly, so the byte appended next is the first one outside it and
    // must not change the result.
    std::string text(files::sniffLength, 'a');
    EXPECT_EQ(files::sniffContentType(text + "\x01"), "text/plain; charset=utf-8");
    // The same control byte, now in the last position inside the window, turns the answer to
    // binary.
    text.back() = '\x01';
    EXPECT_EQ(files::sniffContentType(text), "application/octet-stream");
}

}  // namespace
