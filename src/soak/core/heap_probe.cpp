#include "heap_probe.hpp"

#include <cstring>

#if defined(__GLIBC__)
#include <dlfcn.h>
#endif

namespace soak::core {

#if defined(__GLIBC__)

namespace {

// Which loaded object defines the function at address; nullptr when none does.
const void* object_of(void* address) {
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0) return nullptr;
    return info.dli_fbase;
}

bool is_libc(void* address) {
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr)
        return false;
    const char* slash = std::strrchr(info.dli_fname, '/');
    const char* name = slash != nullptr ? slash + 1 : info.dli_fname;
    return std::strncmp(name, "libc.so", 7) == 0 || std::strncmp(name, "libc-", 5) == 0;
}

// glibc's own struct mallinfo2 (2.33 and later), declared here so that the
// function is found at run time and an older glibc merely reads nothing.
struct Mallinfo2Fields {
    std::size_t arena, ordblks, smblks, hblks, hblkhd, usmblks, fsmblks, uordblks, fordblks,
        keepcost;
};
using Mallinfo2Call = Mallinfo2Fields (*)();

}  // namespace

HeapReader HeapReader::find() {
    HeapReader reader;
    void* malloc_in_use = dlsym(RTLD_DEFAULT, "malloc");
    void* mallinfo2 = dlsym(RTLD_DEFAULT, "mallinfo2");
    // A replacement allocator interposes malloc; glibc's mallinfo2 would then
    // describe an arena nobody allocates from.
    if (!is_libc(malloc_in_use) || !is_libc(mallinfo2)) return reader;
    if (object_of(malloc_in_use) != object_of(mallinfo2)) return reader;
    reader.mallinfo2_ = reinterpret_cast<Mallinfo2>(mallinfo2);
    return reader;
}

std::optional<HeapFigures> HeapReader::read() const {
    if (mallinfo2_ == nullptr) return std::nullopt;
    Mallinfo2Fields info = reinterpret_cast<Mallinfo2Call>(mallinfo2_)();
    return HeapFigures{static_cast<std::uint64_t>(info.uordblks) + info.hblkhd,
                       static_cast<std::uint64_t>(info.fordblks)};
}

#else

HeapReader HeapReader::find() { return HeapReader{}; }

std::optional<HeapFigures> HeapReader::read() const { return std::nullopt; }

#endif

}  // namespace soak::core
