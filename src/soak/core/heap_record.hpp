// The line a station's preloaded heap reader writes for the soak to read:
// "tovira-heap 1 PID IN_USE FREE_KEPT\n" in bytes, or "- -" in place of the
// two figures where the process's allocator is not glibc's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "heap_probe.hpp"

namespace soak::core {

inline constexpr std::size_t kDecimalMax = 21;  // 2^64 - 1 has 20 digits
inline constexpr std::size_t kRecordMax = 96;

// Writes value in decimal at out (no terminator); returns the digits written.
inline std::size_t decimal(std::uint64_t value, char* out) {
    char reversed[kDecimalMax];
    std::size_t n = 0;
    do {
        reversed[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (std::size_t i = 0; i < n; ++i) out[i] = reversed[n - 1 - i];
    return n;
}

// The record of process pid into out (kRecordMax bytes); returns its length.
inline std::size_t format_record(char* out, std::uint64_t pid,
                                 const std::optional<HeapFigures>& figures) {
    static constexpr char kHead[] = "tovira-heap 1 ";
    std::size_t used = sizeof kHead - 1;
    std::memcpy(out, kHead, used);
    used += decimal(pid, out + used);
    out[used++] = ' ';
    if (figures) {
        used += decimal(figures->in_use, out + used);
        out[used++] = ' ';
        used += decimal(figures->free_kept, out + used);
    } else {
        out[used++] = '-';
        out[used++] = ' ';
        out[used++] = '-';
    }
    out[used++] = '\n';
    return used;
}

}  // namespace soak::core
