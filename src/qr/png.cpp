// Renders a symbol with its quiet zone into a 1-bit palette PNG through libpng, in memory.
#include "qr/png.hpp"

#include <png.h>

#include <csetjmp>

namespace qr {
namespace {

constexpr int quietZone = 4;

void appendData(png_structp png, png_bytep data, png_size_t length) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

void noFlush(png_structp) {}

void onError(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

// libpng reports errors by longjmp, so nothing with a destructor may live in this frame.
std::error_code writePng(const std::uint8_t* rows, int size, std::size_t stride, std::string* out) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, onError, onWarning);
    if (!png) return std::make_error_code(std::errc::not_enough_memory);
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return std::make_error_code(std::errc::not_enough_memory);
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return Error::pngFailed;
    }
    png_set_write_fn(png, out, appendData, noFlush);
    // A buffer larger than the whole uncompressed picture keeps the stream in one IDAT chunk.
    png_set_compression_buffer_size(png, stride * static_cast<std::size_t>(size) + size + 1024);
    png_set_compression_level(png, 9);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_IHDR(png, info, static_cast<png_uint_32>(size), static_cast<png_uint_32>(size), 1, PNG_COLOR_TYPE_PALETTE,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_color palette[2] = {{255, 255, 255}, {0, 0, 0}};
    png_set_PLTE(png, info, palette, 2);
    png_write_info(png, info);
    for (int y = 0; y < size; ++y) png_write_row(png, rows + static_cast<std::size_t>(y) * stride);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return {};
}

}  // namespace

std::error_code renderPng(const Symbol& symbol, int size, std::string& out) {
    const int n = symbol.size + 2 * quietZone;
    if (size < n) size = n;
    const std::size_t stride = (static_cast<std::size_t>(size) + 7) / 8;

    // Which module each pixel column (and row) shows; -1 for the quiet zone.
    std::vector<int> moduleAt(size);
    for (int p = 0; p < size; ++p) {
        int m = static_cast<int>(static_cast<long>(p) * n / size) - quietZone;
        moduleAt[p] = m >= 0 && m < symbol.size ? m : -1;
    }

    std::vector<std::uint8_t> rows(stride * size, 0);
    for (int y = 0; y < size; ++y) {
        const int my = moduleAt[y];
        if (my < 0) continue;
        std::uint8_t* row = rows.data() + static_cast<std::size_t>(y) * stride;
        for (int x = 0; x < size; ++x) {
            const int mx = moduleAt[x];
            if (mx >= 0 && symbol.at(mx, my)) row[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
        }
    }

    out.clear();
    out.reserve(1024);
    auto error = writePng(rows.data(), size, stride, &out);
    if (error) out.clear();
    return error;
}

std::error_code encodePng(std::string_view text, int size, std::string& out) {
    Symbol symbol;
    if (auto error = encodeSymbol(text, symbol)) return error;
    return renderPng(symbol, size, out);
}

}  // namespace qr
