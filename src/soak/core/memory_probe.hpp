// Resident memory of the calling process, read from the kernel.
#pragma once

#include <cstdint>
#include <optional>

namespace soak::core {

// The kernel's process memory line, "size resident shared text lib data dt",
// counted in pages.
inline constexpr const char* kSelfStatm = "/proc/self/statm";

// Current resident set size in bytes: the second field of a statm file
// (resident pages) times the page size. Empty when the file cannot be read or
// does not hold such a line. Holds no lock and touches no global state.
std::optional<std::uint64_t> current_rss_bytes(const char* statm_path = kSelfStatm);

}  // namespace soak::core
