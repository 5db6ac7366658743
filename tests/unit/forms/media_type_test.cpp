// Media types and dispositions: parameters plain, quoted, extended and continued, and their bound.
#include "forms/media_type.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs parameter texts through forms::parseMediaType and compares the error, the type and the
// parameter list it leaves. The first test walks a table of accepted and refused spellings. The
// second builds long texts to find the limit on the number of parameters. Both also show that a
// refused text leaves the result object unwritten, so a failed row is compared with the value the
// object held before the call.
TEST(MediaType, Parse) {
    struct Case {
        std::string text;
        bool ok;
        std::string type;
        // Names come back in lower case, and an extended value takes the plain one's place:
        // filename=a.txt with filename*=UTF-8''%E2%82%ac.txt gives one filename holding the
        // decoded bytes. With iso-8859-1 the extended form is dropped and the plain value stays.
        std::vector<std::pair<std::string, std::string>> params;
    };
    const std::vector<Case> cases = {
        {"multipart/form-data; boundary=abc", true, "multipart/form-data", {{"boundary", "abc"}}},
        {"Multipart/Form-Data;BOUNDARY=\"a b\";", true, "multipart/form-data", {{"boundary", "a b"}}},
        {"form-data; name=\"file\"; filename=\"C:\\tmp\\a.txt\"",
         true,
         "form-data",
         {{"name", "file"}, {"filename", "C:\\tmp\\a.txt"}}},
        {"form-data; filename=\"q\\\"x\"", true, "form-data", {{"filename", "q\"x"}}},
        {"form-data; filename=\"\"", true, "form-data", {{"filename", ""}}},
        {"form-data; filename=a.txt; filename*=UTF-8''%E2%82%ac.txt",
         true,
         "form-data",
         {{"filename", "\xE2\x82\xAC.txt"}}},
        {"form-data; filename*=iso-8859-1''x.txt; filename=a", true, "form-data", {{"filename", "a"}}},
        {"form-data; filename*0=\"ab\"; filename*1*=%63d", true, "form-data", {{"filename", "abcd"}}},
        {"form-data; name=a; name=a", true, "form-data", {{"name", "a"}}},
        {"form-data; name=a; name=b", false, "", {}},
        {"form-data; filename=my file.txt", false, "", {}},
        {"form-data; filename=\"open", false, "", {}},
        {"form-data; =x", false, "", {}},
        {"", false, "", {}},
        {"text/", false, "", {}},
        {"a/b/c", false, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        forms::MediaType mt;
        auto error = forms::parseMediaType(c.text, mt);
        ASSERT_EQ(!error, c.ok) << error.message();
        EXPECT_EQ(mt.type, c.type);
        EXPECT_EQ(mt.params, c.params);
    }
}

// Parameters are bounded in number; past the bound the text is refused, and a text of a
// hundred thousand parameters is refused as quickly as it is read.
TEST(MediaType, ParameterBound) {
    // The name parameter counts as the first of n, so the loop starts at 1: params(3) holds name,
    // p1 and p2.
    auto params = [](std::size_t n) {
        std::string text = "form-data; name=\"file\"";
        for (std::size_t i = 1; i < n; ++i) text += "; p" + std::to_string(i) + "=v";
        return text;
    };
    struct Case {
        const char* what;
        std::string text;
        std::error_code error;
    };
    const std::vector<Case> cases = {
        {"at the bound", params(forms::maxMediaTypeParameters), {}},
        {"one past", params(forms::maxMediaTypeParameters + 1), forms::MediaTypeError::tooManyParameters},
        {"repeats count too",
         "a/b" +
             [] {
                 std::string s;
                 // Equal repeats collapse into one parameter in the result, yet 65 of them are
                 // refused, so the count is of parameters read and not of distinct names.
                 for (int i = 0; i < 65; ++i) s += "; x=1";
                 return s;
             }(),
         forms::MediaTypeError::tooManyParameters},
        {"a hundred thousand", params(100000), forms::MediaTypeError::tooManyParameters},
        {"a hundred thousand continued pieces",
         "form-data" +
             [] {
                 std::string s;
                 // All these pieces belong to the single parameter filename, and each still
                 // counts.
                 for (int i = 0; i < 100000; ++i) s += "; filename*" + std::to_string(i) + "=x";
                 return s;
             }(),
         forms::MediaTypeError::tooManyParameters},
        {"malformed", "form-data; =x", forms::MediaTypeError::malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A refused text leaves the result as it was.
        forms::MediaType mt{"untouched", {}};
        EXPECT_EQ(forms::parseMediaType(c.text, mt), c.error);
        EXPECT_EQ(mt.type, c.error ? "untouched" : "form-data");
    }
    forms::MediaType mt;
    ASSERT_FALSE(forms::parseMediaType(params(forms::maxMediaTypeParameters), mt));
    EXPECT_EQ(mt.param("name"), "file");
    // p63 is the 64th parameter, name being the first, so the last one within the bound is kept.
    EXPECT_EQ(mt.param("p63"), "v");
}

}  // namespace
