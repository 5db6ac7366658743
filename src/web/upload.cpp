// "/upload": reads a multipart form under the byte cap, then stores the files of the field "file".
#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <memory>
#include <vector>

#include "http/multipart.hpp"
#include "http/query.hpp"
#include "web/handlers.hpp"
#include "web/storage.hpp"

namespace web {
namespace {

constexpr std::size_t readPiece = std::size_t{256} * 1024;
constexpr std::size_t filesBetweenTurns = 16;

// Follows the parts of the form: decodes quoted-printable content, counts the header fields
// of file parts against the allowance, and receives the files of "file" into the storage
// directory. Everything else is read and dropped.
class FormReader final : public http::MultipartReceiver {
public:
    explicit FormReader(const std::string& dir) : spool_(dir) {}

    void attach(http::MultipartParser& parser) { parser_ = &parser; }
    std::vector<UploadedFile>& files() { return files_; }

    bool partBegin(const http::HeaderFields& fields) override {
        kind_ = Kind::skipped;
        // A disposition that cannot be parsed only makes the part one to skip; one with more
        // parameters than any sender writes makes the whole form malformed.
        auto value = http::fieldValue(fields, "Content-Disposition");
        http::MediaTypeError error{};
        auto disposition = http::parseMediaType(value ? *value : std::string_view{}, &error);
        if (error == http::MediaTypeError::tooManyParameters) return false;
        if (!disposition || disposition->type != "form-data") return true;
        auto name = disposition->param("name");
        if (!name || name->empty()) return true;

        auto encoding = http::fieldValue(fields, "Content-Transfer-Encoding");
        quotedPrintable_ = encoding && http::equalsIgnoreCase(*encoding, "quoted-printable");
        decoder_ = {};
        auto filename = disposition->param("filename");
        if (!filename || filename->empty()) {
            kind_ = Kind::value;
            return true;
        }
        parser_->chargeHeaderFields(fields.size());
        if (*name != "file") {
            kind_ = Kind::otherFile;
            return true;
        }
        kind_ = Kind::stored;
        files_.emplace_back(baseName(*filename));
        // Once one file cannot be received, none after it will be stored: don't fill the disk.
        if (files_.size() > 1 && files_[files_.size() - 2].error())
            files_.back().drop(std::make_error_code(std::errc::operation_canceled));
        else
            spool_.place(files_.back());
        return true;
    }

    bool partData(std::string_view data) override {
        if (kind_ == Kind::skipped) return true;
        if (!quotedPrintable_) {
            if (kind_ == Kind::stored) files_.back().append(data);
            return true;
        }
        decoded_.clear();
        if (!decoder_.feed(data, decoded_)) return false;
        if (kind_ == Kind::stored) files_.back().append(decoded_);
        return true;
    }

    bool partEnd() override {
        if (kind_ == Kind::skipped || !quotedPrintable_) return true;
        decoded_.clear();
        if (!decoder_.finish(decoded_)) return false;
        if (kind_ == Kind::stored) files_.back().append(decoded_);
        return true;
    }

private:
    enum class Kind { skipped, value, otherFile, stored };

    http::MultipartParser* parser_ = nullptr;
    UploadSpool spool_;  // before the files, which refer to it
    std::vector<UploadedFile> files_;
    Kind kind_ = Kind::skipped;
    bool quotedPrintable_ = false;
    http::QuotedPrintableDecoder decoder_;
    std::string decoded_;
};

// The boundary of a multipart/form-data request, or nothing.
std::optional<std::string> formBoundary(const http::Request& req) {
    auto contentType = req.header("Content-Type");
    if (!contentType) return std::nullopt;
    auto type = http::parseMediaType(*contentType);
    if (!type || type->type != "multipart/form-data") return std::nullopt;
    auto boundary = type->param("boundary");
    if (!boundary) return std::nullopt;
    return std::string(*boundary);
}

http::Response tooLarge() {
    return http::textError(400, "upload too large");
}

}  // namespace

boost::asio::awaitable<void> handleUpload(http::Exchange& ex, const dropwell::Settings& settings) {
    // Check the token before a byte of the body is read.
    if (!allowed(ex, settings)) {
        co_await ex.send(forbidden());
        co_return;
    }
    const http::Request& req = ex.request();

    // The form must be multipart/form-data with a boundary, under a well-formed query string.
    auto boundary = formBoundary(req);
    if (!boundary || http::parseQuery(req.rawQuery).malformed) {
        co_await ex.send(tooLarge());
        co_return;
    }

    // Read and parse the whole body under the cap; a negative setting allows nothing. Each read
    // asks for at most one byte past the cap, so passing it is seen without reading on.
    const std::uint64_t cap = static_cast<std::uint64_t>(std::max<std::int64_t>(settings.maxUpload, 0));
    FormReader reader(settings.dir);
    http::MultipartParser parser(*boundary, reader);
    reader.attach(parser);
    auto buffer = std::make_unique<char[]>(readPiece);
    std::uint64_t total = 0;
    for (;;) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(readPiece, cap - total + 1));
        auto got = co_await ex.readBody({buffer.get(), want});
        if (got.error) {
            co_await ex.send(tooLarge());
            co_return;
        }
        if (got.size == 0) break;
        total += got.size;
        if (total > cap) {
            ex.closeAfter();
            co_await ex.send(tooLarge());
            co_return;
        }
        if (parser.feed({buffer.get(), got.size}) != http::MultipartError::none) {
            co_await ex.send(tooLarge());
            co_return;
        }
    }
    if (parser.finish() != http::MultipartError::none) {
        co_await ex.send(tooLarge());
        co_return;
    }
    buffer.reset();

    // Store the files of "file" in body order; the first failure ends it. A form of many files
    // lets the other connections of this loop be served every few files.
    std::vector<std::string> names;
    for (const auto& file : reader.files()) names.push_back(file.name());
    UploadStore store(settings.dir, names);
    std::size_t stored = 0;
    for (auto& file : reader.files()) {
        if (store.save(file)) {
            co_await ex.send(http::textError(500, "upload failed"));
            co_return;
        }
        if (++stored % filesBetweenTurns == 0)
            co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
    co_await ex.send(redirectHome(req, settings));
}

}  // namespace web
