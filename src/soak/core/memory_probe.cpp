#include "memory_probe.hpp"

#include <cerrno>
#include <charconv>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

#include "host/core/unique_fd.hpp"

namespace soak::core {

namespace {

const char* skip_blanks(const char* p, const char* end) {
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    return p;
}

// Parses one unsigned decimal field at p; nullptr when there is none.
const char* parse_field(const char* p, const char* end, std::uint64_t& value) {
    p = skip_blanks(p, end);
    auto [next, ec] = std::from_chars(p, end, value);
    if (ec != std::errc() || next == p) return nullptr;
    return next;
}

// Reads up to size bytes; statm is far shorter than the buffer, so one
// read normally suffices, but a short read is continued until end of file.
std::optional<std::size_t> read_small_file(const char* path, char* buf, std::size_t size) {
    tovira::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    std::size_t used = 0;
    while (used < size) {
        ssize_t n = ::read(fd.get(), buf + used, size - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    return used;
}

// Resident pages: the second field of the statm line.
std::optional<std::uint64_t> resident_pages(const char* text, std::size_t size) {
    const char* end = text + size;
    std::uint64_t total = 0, resident = 0;
    const char* p = parse_field(text, end, total);
    if (!p) return std::nullopt;
    p = parse_field(p, end, resident);
    if (!p) return std::nullopt;
    if (p < end && !(*p == ' ' || *p == '\t' || *p == '\n')) return std::nullopt;
    return resident;
}

}  // namespace

std::optional<std::uint64_t> current_rss_bytes(const char* statm_path) {
    if (!statm_path) return std::nullopt;
    char buf[512];
    auto used = read_small_file(statm_path, buf, sizeof buf);
    if (!used) return std::nullopt;
    auto pages = resident_pages(buf, *used);
    if (!pages) return std::nullopt;
    long page_size = ::sysconf(_SC_PAGESIZE);
    if (page_size <= 0) return std::nullopt;
    auto unit = static_cast<std::uint64_t>(page_size);
    if (*pages > std::numeric_limits<std::uint64_t>::max() / unit) return std::nullopt;
    return *pages * unit;
}

}  // namespace soak::core
