// Fuzzes the form reader over the multipart parser, the media type parser and the
// quoted-printable decoder. The first input byte picks the piece size, so that pieces of every
// size are exercised; the parts, and the files the form reader gives out, must come out the same
// whole and in pieces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include "forms/formdata.hpp"
#include "forms/media_type.hpp"
#include "forms/multipart.hpp"
#include "forms/quoted_printable.hpp"

namespace {

struct Collector final : forms::MultipartReceiver {
    std::string out;
    forms::QuotedPrintableDecoder qp;
    forms::PartHeader partBegin(const forms::PartFields& fields) override {
        for (const auto& [k, v] : fields) {
            out += k;
            out += '\0';
            out += v;
            out += '\0';
        }
        if (auto cd = forms::fieldValue(fields, "Content-Disposition")) {
            // A refused disposition leaves the result as it was; an accepted one has a type.
            forms::MediaType mt;
            auto error = forms::parseMediaType(*cd, mt);
            if (error ? !mt.type.empty() || !mt.params.empty() : mt.type.empty()) std::abort();
        }
        qp = {};
        return forms::PartHeader::uncharged;
    }
    bool partData(std::string_view data) override {
        if (data.empty()) std::abort();
        out.append(data);
        std::string decoded;
        (void)qp.feed(data, decoded);
        return true;
    }
    bool partEnd() override {
        out += '\x01';
        std::string decoded;
        (void)qp.finish(decoded);
        return true;
    }
};

// Takes every file of the form, noting where each begins.
struct Files {
    std::string out;
    bool fileBegin(std::string_view field, std::string_view filename) {
        out.append(field).append(1, '\0').append(filename).append(1, '\0');
        return field != "skip";
    }
    void fileData(std::string_view data) {
        if (data.empty()) std::abort();
        out.append(data);
    }
};

// Feeds the body in pieces, then ends it: the first error, if any.
template <typename Reader>
std::error_code feedInPieces(Reader& reader, std::string_view body, std::size_t piece) {
    std::error_code error;
    for (std::size_t at = 0; at < body.size() && !error; at += piece) error = reader.feed(body.substr(at, piece));
    return error ? error : reader.finish();
}

std::pair<std::error_code, std::string> readForm(std::string_view body, std::size_t piece) {
    Files files;
    forms::FormReader form("b", files);
    auto error = feedInPieces(form, body, piece);
    return {error, files.out};
}

std::pair<std::error_code, std::string> run(std::string_view body, std::size_t piece) {
    Collector c;
    forms::MultipartParser parser("b", c);
    auto error = feedInPieces(parser, body, piece);
    return {error, c.out};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 17;
    std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    auto whole = run(body, body.size() + 1);
    auto split = run(body, piece);
    if (whole != split) std::abort();
    // A form that fails may have given out more or less of a file before the failure showed,
    // depending on where the pieces end (a decoded line is given out whole): compare the files
    // of forms that are read to their end, and only the outcome of the others.
    auto form = readForm(body, body.size() + 1), formSplit = readForm(body, piece);
    if (form.first != formSplit.first) std::abort();
    if (!form.first && form.second != formSplit.second) std::abort();
    forms::MediaType mt;
    (void)forms::parseMediaType(body.substr(0, 256), mt);
    return 0;
}
