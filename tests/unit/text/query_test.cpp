#include "text/query.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The pairs in order, what was skipped, and the single-key lookup the token check uses agreeing
// with the full parse the upload uses, for every key of the table.
TEST(ParseQuery, PairsSkipsAndTheSingleKeyLookupAgrees) {
    const struct {
        const char* raw;
        Pairs pairs;
        bool malformed;
    } cases[] = {
        {"", {}, false},
        {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}, false},
        {"token=a%2Bb+c%20d", {{"token", "a+b c d"}}, false},
        {"&&x&", {{"x", ""}}, false},
        {"=v&a==b", {{"", "v"}, {"a", "=b"}}, false},
        {"a=1;b=2&c=3", {{"c", "3"}}, true},
        {"a=%zz&b=1&a=%41", {{"b", "1"}, {"a", "A"}}, true},
        {"a%3D=x", {{"a=", "x"}}, false},
    };
    for (const auto& c : cases) {
        const text::Query q = text::parseQuery(c.raw);
        EXPECT_EQ(q.pairs, c.pairs) << c.raw;
        EXPECT_EQ(q.malformed, c.malformed) << c.raw;
        for (const char* key : {"", "a", "b", "c", "x", "token", "a="}) {
            std::string scratch;
            const auto one = text::firstQueryValue(c.raw, key, scratch);
            const auto all = q.first(key);
            ASSERT_EQ(one.has_value(), all.has_value()) << c.raw << " key " << key;
            if (one) EXPECT_EQ(*one, *all) << c.raw << " key " << key;
        }
    }
}

}  // namespace
