#include "forms/formdata.hpp"

#include "text/ascii.hpp"

namespace forms {

std::optional<std::string> formBoundary(std::string_view contentType) {
    MediaType type;
    if (parseMediaType(contentType, type) || type.type != "multipart/form-data") return std::nullopt;
    auto boundary = type.param("boundary");
    if (!boundary) return std::nullopt;
    return std::string(*boundary);
}

FormReader::FormReader(std::string_view boundary, FormSink& sink, MultipartLimits limits)
    : parts_(sink), parser_(boundary, parts_, limits) {}

PartHeader FormReader::Parts::partBegin(const PartFields& fields) {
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
        wanted_ = sink_.valueBegin(*name);
        return PartHeader::uncharged;
    }
    // Only file parts use up the allowance of header fields: values are small and common.
    kind_ = Kind::file;
    wanted_ = sink_.fileBegin(*name, *filename);
    return PartHeader::charged;
}

bool FormReader::Parts::partData(std::string_view data) {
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

bool FormReader::Parts::partEnd() {
    if (kind_ == Kind::skipped || !quotedPrintable_) return true;
    decoded_.clear();
    if (!decoder_.finish(decoded_)) return false;
    deliver(decoded_);
    return true;
}

void FormReader::Parts::deliver(std::string_view data) {
    if (!wanted_ || data.empty()) return;
    if (kind_ == Kind::file)
        sink_.fileData(data);
    else
        sink_.valueData(data);
}

}  // namespace forms
