// Header fields as handlers look them up, and the shared budget for large headers.
#include "http/request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(HeaderFields, FindsTheFirstFieldOfANameInAnyCase) {
    const std::string longValue(300, 'v');  // lengths of more than one byte
    const std::string withNul("a\0b", 3);
    http::HeaderFields fields{{"Host", "x"},        {"a", ""},
                              {"X-Token", "first"}, {std::string(200, 'n'), longValue},
                              {"x-token", "two"},   {"Bin", withNul}};
    struct Case {
        std::string name;
        std::optional<std::string_view> value;
    } cases[] = {
        {"host", "x"},    {"X-TOKEN", "first"}, {"A", ""}, {std::string(200, 'N'), longValue},
        {"bin", withNul}, {"Hos", {}},          {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(fields.find(c.name), c.value) << c.name;

    // Assigning a list replaces what was there.
    fields = std::vector<std::pair<std::string, std::string>>{{"Range", "bytes=0-1"}};
    EXPECT_EQ(fields.find("range"), "bytes=0-1");
    EXPECT_FALSE(fields.find("host"));
}

TEST(HeaderFields, ManyTinyFieldsCostAboutTheirBytes) {
    // "a:" and CRLF on the wire: four bytes a field.
    constexpr std::size_t count = 100000;
    http::HeaderFields fields;
    for (std::size_t i = 0; i < count; ++i) fields.add("a", "");
    fields.add("Last", "yes");
    fields.compact();
    EXPECT_LE(fields.memory(), 4 * count);
    EXPECT_EQ(fields.find("a"), "");
    EXPECT_EQ(fields.find("last"), "yes");
}

TEST(HeaderBudget, ChargesBeyondTheAllowanceAndReturnsThemWhenDone) {
    http::HeaderBudget budget(100);
    {
        http::HeaderCharge a(budget, 10), b(budget, 10);
        EXPECT_TRUE(a.cover(10));  // within the allowance: the budget is untouched
        EXPECT_EQ(budget.left(), 100u);
        EXPECT_TRUE(a.cover(70));
        EXPECT_EQ(budget.left(), 40u);
        EXPECT_FALSE(b.cover(51));  // more than is left: refused, nothing taken
        EXPECT_EQ(budget.left(), 40u);
        EXPECT_TRUE(b.cover(50));
        EXPECT_EQ(budget.left(), 0u);
        EXPECT_TRUE(a.cover(30));  // a header that shrank gives back what it no longer needs
        EXPECT_EQ(budget.left(), 40u);
    }
    EXPECT_EQ(budget.left(), 100u);
}

}  // namespace
