// Reading a multipart/form-data body: part dispositions, quoted-printable content and the
// header-field allowance handled here, so that a handler only says where the files go.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "forms/media_type.hpp"
#include "forms/multipart.hpp"
#include "forms/quoted_printable.hpp"

namespace forms {

// Where the files of a form go, and the values a sink asks for. Other values and parts that are
// not form data are read and dropped.
class FormSink {
public:
    virtual ~FormSink() = default;
    // A file begins: the field's name and the file name as sent (extended forms decoded). False
    // to let its content go by unread.
    virtual bool fileBegin(std::string_view field, std::string_view filename) = 0;
    // The next piece of that file's content, decoded.
    virtual void fileData(std::string_view data) = 0;
    // A value (a field without a file name) begins; false to let it go by unread.
    virtual bool valueBegin(std::string_view /*field*/) { return false; }
    // The next piece of that value, decoded.
    virtual void valueData(std::string_view /*data*/) {}
};

// The boundary of a multipart/form-data Content-Type, or nothing. Past the parameter bound the
// type is refused like any malformed one.
std::optional<std::string> formBoundary(std::string_view contentType);

// Follows the parts of one form, fed its body in pieces of any size.
class FormReader {
public:
    FormReader(std::string_view boundary, FormSink& sink, MultipartLimits limits = {});
    FormReader(const FormReader&) = delete;
    FormReader& operator=(const FormReader&) = delete;

    // A MultipartError once the form is refused: every error leaves it malformed, the parser's
    // reason kept for those who ask.
    std::error_code feed(std::string_view data) { return parser_.feed(data); }
    std::error_code finish() { return parser_.finish(); }

private:
    class Parts final : public MultipartReceiver {
    public:
        explicit Parts(FormSink& sink) : sink_(sink) {}
        PartHeader partBegin(const PartFields& fields) override;
        bool partData(std::string_view data) override;
        bool partEnd() override;

    private:
        void deliver(std::string_view data);

        enum class Kind { skipped, value, file };
        FormSink& sink_;
        Kind kind_ = Kind::skipped;
        bool wanted_ = false;  // the sink takes this file's content
        bool quotedPrintable_ = false;
        QuotedPrintableDecoder decoder_;
        std::string decoded_;
    };

    Parts parts_;
    MultipartParser parser_;
};

}  // namespace forms
