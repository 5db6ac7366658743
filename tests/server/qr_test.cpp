// The QR image served by the running program: token, host-dependent content, the PNG's
// chunk layout, and the refusal of text no version holds.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace {

// Written by hand so that the Host can be any text, whatever address is connected to.
harness::Response qrFor(const harness::Server& s, const std::string& host, const std::string& token = "secret") {
    return harness::parse(harness::exchange(
        s.port(), "GET /qr.png?token=" + token + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n"));
}

std::vector<std::string> chunkTypes(const std::string& png) {
    std::vector<std::string> types;
    // Skips the 8-byte PNG signature; the chunks follow it directly.
    std::size_t at = 8;
    // A chunk has 12 bytes besides its data: length, type and checksum, 4 each.
    while (at + 12 <= png.size()) {
        // The length is big-endian. Without the casts a byte of 0x80 or more could be negative and
        // spoil the sum. The 13 data bytes of IHDR move the position from 8 to 33.
        std::size_t len = static_cast<unsigned char>(png[at]) << 24 | static_cast<unsigned char>(png[at + 1]) << 16 |
                          static_cast<unsigned char>(png[at + 2]) << 8 | static_cast<unsigned char>(png[at + 3]);
        types.push_back(png.substr(at + 4, 4));
        at += 12 + len;
    }
    // Also reached when a length points past the end, so a cut image does not pass.
    if (at != png.size()) types.push_back("(trailing bytes)");
    return types;
}

TEST(QRImage, RefusesAWrongTokenWhateverTheHost) {
    harness::Server s;
    // The long host alone would give 500, so a 403 shows that the token is checked before anything
    // is encoded.
    for (const std::string& host : {std::string("127.0.0.1"), std::string(2400, 'h')}) {
        auto r = qrFor(s, host, "nope");
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.body, "forbidden\n");
    }
}

TEST(QRImage, IsAPngThatFollowsTheHost) {
    harness::Server s;
    auto a1 = qrFor(s, "192.168.1.20:8088");
    // The same host must give the same bytes, and another host different ones.
    auto a2 = qrFor(s, "192.168.1.20:8088");
    auto b = qrFor(s, "10.0.0.7:8088");
    ASSERT_EQ(a1.status, 200);
    EXPECT_EQ(a1.header("Content-Type"), "image/png");
    EXPECT_FALSE(a1.header("X-Content-Type-Options"));
    EXPECT_EQ(a1.header("Content-Length"), std::to_string(a1.body.size()));
    EXPECT_EQ(a1.body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(chunkTypes(a1.body), (std::vector<std::string>{"IHDR", "PLTE", "IDAT", "IEND"}));
    EXPECT_EQ(a1.body, a2.body);
    EXPECT_NE(a1.body, b.body);
    // Every method is answered alike.
    auto post = s.request("POST", "/qr.png?token=secret", {}, "x");
    EXPECT_EQ(post.status, 200);
    EXPECT_EQ(post.header("Content-Type"), "image/png");
}

TEST(QRImage, TextNoVersionHoldsIsAServerError) {
    harness::Server s;
    auto r = qrFor(s, std::string(2400, 'h'));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "qr error\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    // The longest host that still fits: 2331 bytes of URL in version 40.
    const std::size_t fixed = std::string("http:///?token=secret").size();
    // The fixed part is 21 bytes, so a host of 2310 letters just fits and one of 2311 does not.
    EXPECT_EQ(qrFor(s, std::string(2331 - fixed, 'h')).status, 200);
    EXPECT_EQ(qrFor(s, std::string(2332 - fixed, 'h')).status, 500);
}

}  // namespace
