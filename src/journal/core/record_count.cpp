#include "record_count.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "reverse_reader.hpp"
#include "host/core/unique_fd.hpp"

namespace tovira::journal {

namespace {

constexpr std::size_t read_chunk = std::size_t{1} << 20;

// Files from this size on are counted in two halves at once.
constexpr std::uint64_t parallel_from = std::uint64_t{8} << 20;

// Reads up to `size` bytes at `offset`, retrying interrupted and partial
// reads. Returns the count read (short only at end of file) or -errno.
long long pread_full(int fd, char* dst, std::size_t size, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t got = ::pread(fd, dst + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return -static_cast<long long>(errno);
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<long long>(done);
}

void tally(std::string_view raw, std::uint64_t offset, HistoryCount& out) {
    std::string_view line = strip_ascii_space(raw);
    if (line.empty()) return;
    offset += static_cast<std::uint64_t>(line.data() - raw.data());
    LineFacts facts = read_record_line(line);
    switch (facts.kind) {
        case LineKind::record:
            ++out.records;
            out.ng += facts.verdict == RecordVerdict::ng;
            out.error += facts.verdict == RecordVerdict::error;
            if (facts.timed) {
                if (out.first_timed.length == 0) out.first_timed = {offset, line.size()};
                out.last_timed = {offset, line.size()};
            }
            break;
        case LineKind::in_doubt:
            out.in_doubt.push_back({offset, line.size()});
            break;
        case LineKind::skipped:
            break;
    }
}

int count_range_or_throw(int fd, std::uint64_t begin, std::uint64_t end, HistoryCount& out) {
    std::unique_ptr<char[]> buf(new char[read_chunk]);
    std::string carry;  // the start of a line that runs on into the next chunk
    std::uint64_t carry_offset = 0;
    std::uint64_t pos = begin;
    while (pos < end) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(read_chunk, end - pos));
        long long got = pread_full(fd, buf.get(), want, pos);
        if (got < 0) return static_cast<int>(-got);
        if (got == 0) break;  // the file shrank
        const char* lo = buf.get();
        const char* hi = lo + got;
        const char* line = lo;
        while (const char* lf = static_cast<const char*>(std::memchr(line, '\n', hi - line))) {
            if (!carry.empty()) {
                carry.append(line, lf);
                tally(carry, carry_offset, out);
                carry.clear();
            } else {
                tally(std::string_view(line, lf - line),
                      pos + static_cast<std::uint64_t>(line - lo), out);
            }
            line = lf + 1;
        }
        if (line < hi) {
            if (carry.empty()) carry_offset = pos + static_cast<std::uint64_t>(line - lo);
            carry.append(line, hi);
        }
        pos += static_cast<std::uint64_t>(got);
    }
    if (!carry.empty()) tally(carry, carry_offset, out);
    out.bytes += pos - begin;
    return 0;
}

// Counts the lines in [begin, end) of `fd` into `out`; `begin` starts a line.
// Throws nothing, as it may run on a thread of its own: memory running out is
// ENOMEM.
int count_range(int fd, std::uint64_t begin, std::uint64_t end, HistoryCount& out) noexcept {
    try {
        return count_range_or_throw(fd, begin, end, out);
    } catch (const std::exception&) {  // bad_alloc, or a line past what a string holds
        return ENOMEM;
    }
}

// The offset just after the first line feed at or after `from`, or `end`.
int line_start_after(int fd, std::uint64_t from, std::uint64_t end, std::uint64_t& start) {
    char block[65536];
    for (std::uint64_t pos = from; pos < end;) {
        std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(sizeof block, end - pos));
        long long got = pread_full(fd, block, want, pos);
        if (got < 0) return static_cast<int>(-got);
        if (got == 0) break;
        if (const void* lf = std::memchr(block, '\n', static_cast<std::size_t>(got))) {
            start = pos + static_cast<std::uint64_t>(static_cast<const char*>(lf) - block) + 1;
            return 0;
        }
        pos += static_cast<std::uint64_t>(got);
    }
    start = end;
    return 0;
}

// Adds the count of the part of the file after `out`'s part.
void merge(HistoryCount& out, HistoryCount&& later) {
    out.records += later.records;
    out.ng += later.ng;
    out.error += later.error;
    if (out.first_timed.length == 0) out.first_timed = later.first_timed;
    if (later.last_timed.length != 0) out.last_timed = later.last_timed;
    out.in_doubt.insert(out.in_doubt.end(), later.in_doubt.begin(), later.in_doubt.end());
    out.bytes += later.bytes;
}

}  // namespace

int count_history(const char* path, HistoryCount& out) {
    out = HistoryCount{};
    int fd;
    // Non-blocking, so that opening a FIFO cannot hang before it is refused.
    do {
        fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    UniqueFd owned(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode)) return not_regular_file;
    const auto size = static_cast<std::uint64_t>(st.st_size);

    if (size < parallel_from) return count_range(fd, 0, size, out);
    // Two halves split after a line feed, so each holds whole lines; the second
    // is counted on a thread of its own.
    std::uint64_t split = 0;
    if (int err = line_start_after(fd, size / 2, size, split)) return err;
    HistoryCount later;
    int later_err = 0;
    std::optional<std::thread> helper;
    try {
        helper.emplace([&] { later_err = count_range(fd, split, size, later); });
    } catch (const std::system_error&) {
        return count_range(fd, 0, size, out);  // no thread to be had: one pass
    }
    int err = count_range(fd, 0, split, out);
    helper->join();
    if (err || later_err) return err ? err : later_err;
    merge(out, std::move(later));
    return 0;
}

}  // namespace tovira::journal
