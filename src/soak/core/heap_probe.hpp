// The C allocator's own account of the heap, as glibc's malloc keeps it.
#pragma once

#include <cstdint>
#include <optional>

namespace soak::core {

struct HeapFigures {
    std::uint64_t in_use;     // bytes handed out by malloc: arenas plus direct mappings
    std::uint64_t free_kept;  // bytes freed into the arenas and kept there, not returned
};

// Reads glibc's mallinfo2 when the process's malloc is glibc's own. Found once
// (find() looks the functions up through the dynamic loader and allocates
// nothing), read as often as wanted; uses no C++ runtime, so a library
// preloaded into a program of any language can carry it.
class HeapReader {
public:
    // Empty readers where malloc is another allocator's (jemalloc, a sanitizer's,
    // a static program's) or glibc has no mallinfo2: their figures would not
    // describe the heap the program really uses.
    static HeapReader find();

    bool usable() const { return mallinfo2_ != nullptr; }

    // The figures now; empty for an unusable reader. Takes the allocator's arena
    // locks for the length of the walk (tens of microseconds).
    std::optional<HeapFigures> read() const;

private:
    using Mallinfo2 = void (*)();
    Mallinfo2 mallinfo2_ = nullptr;
};

}  // namespace soak::core
