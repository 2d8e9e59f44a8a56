// A byte buffer for lines of any length. Large buffers are mapped from the
// system directly rather than taken from the C library's heap: freeing one
// gives its pages back at once, and a run of ever larger buffers (a long line
// assembled block by block) does not raise the heap's own thresholds, which
// would leave later frees of the same sizes resident in the process.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>

namespace tovira::journal {

class ByteBuffer {
public:
    // Sizes from here on are mapped.
    static constexpr std::size_t mapped_from = std::size_t{1} << 20;

    ByteBuffer() = default;
    explicit ByteBuffer(std::size_t size) : size_(size) {
        if (size >= mapped_from) {
            void* at =
                ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (at == MAP_FAILED) throw std::bad_alloc();
            data_ = static_cast<char*>(at);
        } else if (size) {
            data_ = static_cast<char*>(std::malloc(size));
            if (!data_) throw std::bad_alloc();
        }
    }
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ByteBuffer(ByteBuffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    ByteBuffer& operator=(ByteBuffer&& other) noexcept {
        if (this != &other) {
            reset();
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    ~ByteBuffer() { reset(); }

    char* get() const { return data_; }
    std::size_t size() const { return size_; }

    void reset() noexcept {
        if (data_ && size_ >= mapped_from)
            ::munmap(data_, size_);
        else
            std::free(data_);
        data_ = nullptr;
        size_ = 0;
    }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace tovira::journal
