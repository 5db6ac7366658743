// The buffers bodies are read through on their way to the worker pool, kept per thread for the
// next body rather than mapped and zeroed afresh for each.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace web {

// The size of a read buffer: large enough that one hand-over to the pool carries much.
inline constexpr std::size_t readPiece = std::size_t{256} * 1024;

class ReadBuffer {
public:
    ReadBuffer() {
        if (spare().empty()) {
            buffer_ = std::make_unique_for_overwrite<char[]>(readPiece);
        } else {
            buffer_ = std::move(spare().back());
            spare().pop_back();
        }
    }
    ~ReadBuffer() {
        if (spare().size() < keptBuffers) spare().push_back(std::move(buffer_));
    }
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;

    char* get() const { return buffer_.get(); }

private:
    static constexpr std::size_t keptBuffers = 8;
    static std::vector<std::unique_ptr<char[]>>& spare() {
        thread_local std::vector<std::unique_ptr<char[]>> buffers;
        return buffers;
    }
    std::unique_ptr<char[]> buffer_;
};

}  // namespace web
