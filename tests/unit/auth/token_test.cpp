// The access token: how it is made and the three ways a request presents it.
#include "auth/token.hpp"

#include <gtest/gtest.h>

namespace {

// The argument counts bytes and each byte becomes two hex digits, so 16 gives 32 characters. That
// a and b differ rests on chance alone: two draws of 16 random bytes practically never agree.
TEST(RandToken, GivesLowercaseHexOfTwiceTheLength) {
    auto a = auth::randToken(16), b = auth::randToken(16);
    ASSERT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
    // A length of zero is no error and gives an empty string.
    EXPECT_EQ(auth::randToken(0), "");
}

// The headers keep their order and may repeat a name, which the case of the first X-Token needs.
// The query goes in raw, still percent-encoded, so decoding is left to checkToken.
http::Request makeRequest(std::vector<std::pair<std::string, std::string>> headers, std::string query) {
    http::Request r;
    r.method = "GET";
    r.headers = std::move(headers);
    r.rawQuery = std::move(query);
    return r;
}

TEST(CheckToken, EachWayAndItsRules) {
    const std::string token = "abc123";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string query;
        bool allowed;
    } cases[] = {
        {"nothing", {}, "", false},
        {"x-token", {{"X-Token", "abc123"}}, "", true},
        {"x-token lower case name", {{"x-token", "abc123"}}, "", true},
        {"x-token upper case name", {{"X-TOKEN", "abc123"}}, "", true},
        {"x-token wrong, query right", {{"X-Token", "nope"}}, "token=abc123", true},
        {"x-token right, query wrong", {{"X-Token", "abc123"}}, "token=nope", true},
        {"only the first x-token", {{"X-Token", "nope"}, {"X-Token", "abc123"}}, "", false},
        {"x-token prefix", {{"X-Token", "abc12"}}, "", false},
        {"x-token longer", {{"X-Token", "abc1234"}}, "", false},
        {"bearer", {{"Authorization", "Bearer abc123"}}, "", true},
        {"bearer lower case", {{"Authorization", "bearer abc123"}}, "", false},
        {"bearer two spaces", {{"Authorization", "Bearer  abc123"}}, "", false},
        {"token without scheme", {{"Authorization", "abc123"}}, "", false},
        {"basic", {{"Authorization", "Basic abc123"}}, "", false},
        {"query", {}, "token=abc123", true},
        {"query second of two", {}, "token=nope&token=abc123", false},
        {"query first of two", {}, "token=abc123&token=nope", true},
        {"query piece with semicolon", {}, "token=abc123;x=1", false},
        {"query pairs with ampersand", {}, "token=abc123&x=1", true},
        {"query after malformed piece", {}, "a=%zz&token=abc123", true},
        {"query empty value", {}, "token=", false},
        {"query no value", {}, "token", false},
        {"query upper case", {}, "token=ABC123", false},
        {"query escaped", {}, "token=%61bc123", true},
        {"query empty pieces", {}, "&&token=abc123&", true},
        {"query escaped name", {}, "%74ok%65n=abc123", true},
        {"query plus in name", {}, "to+ken=abc123", false},
        {"query after malformed first token", {}, "token=%zz&token=abc123", true},
        {"query after malformed name", {}, "tok%zzen=nope&token=abc123", true},
        {"query after semicolon first token", {}, "token=nope;&token=abc123", true},
        {"query name only as prefix", {}, "tokens=abc123", false},
    };
    // The ways are alternatives: a wrong X-Token does not stop a right query from being accepted.
    // Within the query the first well-formed token decides, so token=nope&token=abc123 is refused,
    // while a piece with a bad escape or a semicolon is skipped and token=%zz&token=abc123 passes.
    for (const auto& c : cases)
        EXPECT_EQ(auth::checkToken(makeRequest(c.headers, c.query), token), c.allowed) << c.name;
}

TEST(CheckToken, SpecialCharactersMatchThroughTheQueryOnlyWhenEncoded) {
    const std::string token = "a+b&c%d#e;f";
    EXPECT_TRUE(auth::checkToken(makeRequest({}, "token=a%2Bb%26c%25d%23e%3Bf"), token));
    // Raw, the same text is cut at the ampersand, leaving token=a+b, which decodes to "a b" and
    // does not match.
    EXPECT_FALSE(auth::checkToken(makeRequest({}, "token=a+b&c%d#e;f"), token));
    // A header value is compared as it stands, so the token needs no encoding there.
    EXPECT_TRUE(auth::checkToken(makeRequest({{"X-Token", token}}, ""), token));
    // A plus in a query value decodes to a space, so +x becomes " x".
    EXPECT_TRUE(auth::checkToken(makeRequest({}, "token=+x"), " x"));
}

}  // namespace
