// The form reader: which parts reach the sink, decoded, and which make the form malformed.
#include "forms/formdata.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Notes each file as "field/filename:content;" and takes all but the field "skip"; of the values,
// takes only "text", noted as "text=content;".
struct Sink {
    // One log for files and values alike, so expected strings also fix the order of the calls.
    std::string out;
    bool fileBegin(std::string_view field, std::string_view filename) {
        // Noted before the answer is given, so a refused file still leaves its names: "skip/s:"
        // with no content after it.
        out.append(field).append("/").append(filename).append(":");
        return field != "skip";
    }
    // The ";" closes each call, not each file, so the log shows how content was divided:
    // "a=3Db=\r\nc" arrives as "a=b;c;", in two pieces around the soft line break.
    void fileData(std::string_view data) { out.append(data).append(";"); }
    bool valueBegin(std::string_view field) {
        // Refused before anything is noted, so unlike a refused file, a refused value leaves no
        // trace.
        if (field != "text") return false;
        out.append("text=");
        return true;
    }
    void valueData(std::string_view data) { out.append(data).append(";"); }
};

// Builds one part for the boundary "b". Any extra header lines must bring their own CRLF, since
// the blank line that ends the headers follows directly. The closing "--b--" is left to the
// caller, so parts can be joined into one form.
std::string part(const std::string& disposition, const std::string& content, const std::string& extra = "") {
    return "--b\r\nContent-Disposition: " + disposition + "\r\n" + extra + "\r\n" + content + "\r\n";
}

struct Outcome {
    std::error_code error;
    // Whatever the sink noted, accepted values included; it is filled even when error is set.
    std::string files;
};

// Passes the whole body in a single feed and calls finish only if that succeeded, so the first
// error is the one reported.
Outcome read(const std::string& body, forms::MultipartLimits limits = {}) {
    Sink sink;
    forms::FormReader form("b", sink, limits);
    auto error = form.feed(body);
    if (!error) error = form.finish();
    return {error, sink.out};
}

TEST(FormReader, GivesTheSinkFilesDecodedAndNothingElse) {
    const std::string qp = "Content-Transfer-Encoding: quoted-printable\r\n";
    struct Case {
        const char* name;
        std::string body;
        std::string files;
    } cases[] = {
        {"a file", part("form-data; name=\"file\"; filename=\"a.txt\"", "hello"), "file/a.txt:hello;"},
        {"a value is no file", part("form-data; name=\"note\"", "hi"), ""},
        {"a value the sink asks for", part("form-data; name=\"text\"", "a b\r\nc & d"), "text=a b\r\nc & d;"},
        {"a quoted-printable value", part("form-data; name=\"text\"", "=C3=BC", qp), "text=\xC3\xBC;"},
        {"a file named like the value", part("form-data; name=\"text\"; filename=\"t\"", "x"), "text/t:x;"},
        {"a file the sink does not take", part("form-data; name=\"skip\"; filename=\"s\"", "x"), "skip/s:"},
        {"an extended file name", part("form-data; name=\"file\"; filename*=UTF-8''%C3%A9.txt", "x"),
         "file/\xC3\xA9.txt:x;"},
        {"quoted-printable content", part("form-data; name=\"file\"; filename=\"q\"", "a=3Db=\r\nc", qp),
         "file/q:a=b;c;"},
        {"not form data", part("attachment; name=\"file\"; filename=\"x\"", "x"), ""},
        // A part skipped for its disposition is not decoded, so its bad encoding does not matter.
        {"skipped with bad encoding", part("bogus;;", "=ZZ\r\n", qp), ""},
    };
    for (const auto& c : cases) {
        // The closing delimiter is added here, so a row can hold just its part.
        auto r = read(c.body + "--b--\r\n");
        EXPECT_FALSE(r.error) << c.name << ": " << r.error.message();
        EXPECT_EQ(r.files, c.files) << c.name;
    }
}

TEST(FormReader, MalformedForms) {
    std::string manyParams = "form-data; name=\"file\"; filename=\"x\"";
    // Seventy parameters on top of name and filename are more than the reader accepts in one
    // header.
    for (int i = 0; i < 70; ++i) manyParams += "; p" + std::to_string(i) + "=v";
    const std::string qp = "Content-Transfer-Encoding: quoted-printable\r\n";
    // Only file parts use up the header-field allowance.
    forms::MultipartLimits allowance;
    // Each part below has two header fields, Content-Disposition and X-A. Two file parts need
    // four, one over the allowance of three, while two value parts with the same four fields pass.
    allowance.headerFieldAllowance = 3;
    const std::string twoFields = "X-A: 1\r\n";

    EXPECT_TRUE(read(part(manyParams, "x") + "--b--\r\n").error);
    // The content ends in "=" and a lone CR, which is neither a hex pair nor a complete soft line
    // break. The CRLF after it belongs to the delimiter and cannot complete it.
    EXPECT_TRUE(read(part("form-data; name=\"file\"; filename=\"q\"", "=\r", qp) + "--b--\r\n").error);
    EXPECT_FALSE(read(part("form-data; name=\"v\"", "1", twoFields) + part("form-data; name=\"v\"", "2", twoFields) +
                          "--b--\r\n",
                      allowance)
                     .error);
    EXPECT_EQ(read(part("form-data; name=\"file\"; filename=\"a\"", "1", twoFields) +
                       part("form-data; name=\"file\"; filename=\"b\"", "2", twoFields) + "--b--\r\n",
                   allowance)
                  .error,
              forms::MultipartError::tooManyHeaderFields);
}

// The boundary, or nothing when there is an error.
std::optional<std::string> boundaryOf(std::string_view contentType) {
    auto boundary = forms::formBoundary(contentType);
    // Every error becomes nullopt, so the test below tells success from failure but not one
    // failure from another.
    return boundary ? std::optional(*boundary) : std::nullopt;
}

TEST(FormBoundary, OnlyMultipartFormDataWithABoundary) {
    EXPECT_EQ(boundaryOf("multipart/form-data; boundary=xyz"), "xyz");
    // The media type matches in any case, and the quotes are removed from the boundary, which may
    // then contain a space.
    EXPECT_EQ(boundaryOf("Multipart/Form-Data; boundary=\"a b\""), "a b");
    EXPECT_EQ(boundaryOf("multipart/form-data"), std::nullopt);
    // A boundary alone is not enough: another multipart subtype is refused even though it carries
    // one.
    EXPECT_EQ(boundaryOf("multipart/mixed; boundary=x"), std::nullopt);
    EXPECT_EQ(boundaryOf("text/plain"), std::nullopt);
}

}  // namespace
