// Reading a multipart/form-data body: part dispositions, quoted-printable content and the
// header-field allowance handled here, so that a handler only says where the files go.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "forms/media_type.hpp"
#include "forms/multipart.hpp"
#include "forms/quoted_printable.hpp"
#include "sys/result.hpp"
#include "text/ascii.hpp"

namespace forms {

// Where the files of a form go: called directly by the form reader, which is a template over its
// sink, so that a piece of a file costs no virtual call on its way. Other values and parts that
// are not form data are read and dropped.
//   fileBegin(field, filename): a file begins, with the field's name and the file name as sent
//     (extended forms decoded); false to let its content go by unread.
//   fileData(data): the next piece of that file's content, decoded.
template <class T>
concept FormSink = requires(T& sink, std::string_view text) {
    { sink.fileBegin(text, text) } -> std::same_as<bool>;
    sink.fileData(text);
};

// A form sink that also takes values (fields without a file name); a sink without these members
// lets every value go by.
//   valueBegin(field): a value begins; false to let it go by unread.
//   valueData(data): the next piece of that value, decoded.
template <class T>
concept ValueSink = requires(T& sink, std::string_view text) {
    { sink.valueBegin(text) } -> std::same_as<bool>;
    sink.valueData(text);
};

// The boundary of a multipart/form-data Content-Type, or a MediaTypeError: the type's own when it
// is malformed (past the parameter bound too), notForm when it is no such type with a boundary.
sys::Result<std::string> formBoundary(std::string_view contentType);

// Follows the parts of one form, fed its body in pieces of any size.
template <FormSink Sink>
class FormReader {
public:
    FormReader(std::string_view boundary, Sink& sink, MultipartLimits limits = {})
        : parts_(sink), parser_(boundary, parts_, limits) {}
    FormReader(const FormReader&) = delete;
    FormReader& operator=(const FormReader&) = delete;

    // A MultipartError once the form is refused: every error leaves it malformed, the parser's
    // reason kept for those who ask.
    std::error_code feed(std::string_view data) { return parser_.feed(data); }
    std::error_code finish() { return parser_.finish(); }

    // The same as a body sink (web::BodySink): false once the form is refused.
    bool take(std::string_view data) { return !feed(data); }
    bool end() { return !finish(); }

private:
    class Parts final : public MultipartReceiver {
    public:
        explicit Parts(Sink& sink) : sink_(sink) {}
        PartHeader partBegin(const PartFields& fields) override;
        bool partData(std::string_view data) override;
        bool partEnd() override;

    private:
        void deliver(std::string_view data);

        enum class Kind { skipped, value, file };
        Sink& sink_;
        Kind kind_ = Kind::skipped;
        bool wanted_ = false;  // the sink takes this part's content
        bool quotedPrintable_ = false;
        QuotedPrintableDecoder decoder_;
        std::string decoded_;
    };

    Parts parts_;
    MultipartParser parser_;
};

template <FormSink Sink>
PartHeader FormReader<Sink>::Parts::partBegin(const PartFields& fields) {
    kind_ = Kind::skipped;
    wanted_ = false;
    // A disposition that cannot be parsed only makes the part one to skip; one with more
    // parameters than any sender writes makes the whole form malformed.
    auto value = fieldValue(fields, "Content-Disposition");
    MediaType disposition;
    auto error = parseMediaType(value ? *value : std::string_view{}, disposition);
    if (error == MediaTypeError::tooManyParameters) return PartHeader::stop;
    if (error || disposition.type != "form-data") return PartHeader::uncharged;
    auto name = disposition.param("name");
    if (!name || name->empty()) return PartHeader::uncharged;

    auto encoding = fieldValue(fields, "Content-Transfer-Encoding");
    quotedPrintable_ = encoding && text::equalsIgnoreCase(*encoding, "quoted-printable");
    decoder_ = {};
    auto filename = disposition.param("filename");
    if (!filename || filename->empty()) {
        kind_ = Kind::value;
        if constexpr (ValueSink<Sink>) wanted_ = sink_.valueBegin(*name);
        return PartHeader::uncharged;
    }
    // Only file parts use up the allowance of header fields: values are small and common.
    kind_ = Kind::file;
    wanted_ = sink_.fileBegin(*name, *filename);
    return PartHeader::charged;
}

template <FormSink Sink>
bool FormReader<Sink>::Parts::partData(std::string_view data) {
    if (kind_ == Kind::skipped) return true;
    if (!quotedPrintable_) {
        deliver(data);
        return true;
    }
    decoded_.clear();
    if (!decoder_.feed(data, decoded_)) return false;
    deliver(decoded_);
    return true;
}

template <FormSink Sink>
bool FormReader<Sink>::Parts::partEnd() {
    if (kind_ == Kind::skipped || !quotedPrintable_) return true;
    decoded_.clear();
    if (!decoder_.finish(decoded_)) return false;
    deliver(decoded_);
    return true;
}

template <FormSink Sink>
void FormReader<Sink>::Parts::deliver(std::string_view data) {
    if (!wanted_ || data.empty()) return;
    if (kind_ == Kind::file) {
        sink_.fileData(data);
    } else if constexpr (ValueSink<Sink>) {
        sink_.valueData(data);
    }
}

}  // namespace forms
