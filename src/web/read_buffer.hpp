// The buffers bodies are read through on their way to the worker pool, kept per thread for the
// next body rather than mapped and zeroed afresh for each.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "limits/limits.hpp"

namespace web {

class ReadBuffer {
public:
    // A buffer of the limits' read piece; kept afterwards while the thread keeps fewer than their
    // number of buffers.
    explicit ReadBuffer(const limits::BodyLimits& limits) : size_(limits.readPiece), kept_(limits.keptBuffers) {
        auto& buffers = spare();
        if (!buffers.empty() && buffers.back().size == size_) {
            buffer_ = std::move(buffers.back().data);
            buffers.pop_back();
        } else {
            buffer_ = std::make_unique_for_overwrite<char[]>(size_);
        }
    }
    ~ReadBuffer() {
        if (spare().size() < kept_) spare().push_back({std::move(buffer_), size_});
    }
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;

    std::span<char> span() const { return {buffer_.get(), size_}; }

private:
    struct Spare {
        std::unique_ptr<char[]> data;
        std::size_t size;
    };
    static std::vector<Spare>& spare() {
        thread_local std::vector<Spare> buffers;
        return buffers;
    }
    std::unique_ptr<char[]> buffer_;
    std::size_t size_;
    std::size_t kept_;
};

}  // namespace web
