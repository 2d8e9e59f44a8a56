// Coverage-guided fuzz target for the reverse line reader.
// Oracle: a forward split of the same bytes at every line feed, each piece
// stripped of ASCII white space, blank pieces dropped, the list reversed. The
// reader must hand out exactly that for every block size; and when the file
// is cut and refilled with other bytes in the middle of the reading, only
// the first lines of that list.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_stats.hpp"
#include "reverse_reader.hpp"

namespace {

using tovira::journal::ReverseReader;

// The oracle's own strip, independent of the one under test.
std::string_view strip(std::string_view text) {
    constexpr std::string_view space = " \t\n\v\f\r";
    std::size_t first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

std::vector<std::string> expected_lines(std::string_view data) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        std::size_t nl = data.find('\n', start);
        std::string_view piece =
            data.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        piece = strip(piece);
        if (!piece.empty()) lines.emplace_back(piece);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return {lines.rbegin(), lines.rend()};
}

std::vector<std::string> reader_lines(const char* path, std::size_t block) {
    ReverseReader reader(block);
    if (reader.open(path) != 0) std::abort();
    std::vector<std::string> lines;
    std::string_view line;
    while (true) {
        auto step = reader.next(line);
        if (step == ReverseReader::Step::end) break;
        if (step == ReverseReader::Step::need_block) {
            if (reader.read_block() != 0) std::abort();
            continue;
        }
        if (line.empty() || strip(line).size() != line.size())
            std::abort();  // a blank or unstripped line
        bool ascii = true;
        for (char c : line) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        if (reader.line_is_ascii() != ascii)
            std::abort();  // the reader's ASCII flag disagrees with the bytes
        lines.emplace_back(line);
    }
    return lines;
}

bool starts(const std::vector<std::string>& lines, const std::vector<std::string>& of) {
    return lines.size() <= of.size() && std::equal(lines.begin(), lines.end(), of.begin());
}

// Reads `taken` lines, then cuts the file at `cut` and refills it from there
// with bytes that differ from the old ones at every offset (a line feed
// becomes a vertical tab, nothing becomes a line feed). Whatever the reader
// hands out must be lines of the file as it was, the first lines of `want`;
// only a change before the first read may give the new file's lines instead.
void check_cut_and_refill(int fd, const char* path, std::string_view bytes, std::size_t block,
                          std::size_t taken, std::size_t cut,
                          const std::vector<std::string>& want) {
    ReverseReader reader(block);
    if (reader.open(path) != 0) std::abort();
    std::vector<std::string> lines;
    std::string_view line;
    std::string now(bytes);
    bool changed = false;
    while (true) {
        if (!changed && lines.size() == taken) {
            changed = true;
            for (std::size_t i = cut; i < now.size(); ++i) {
                char c = now[i];
                now[i] = c == '\n' ? '\v' : c == '\v' ? '\f' : static_cast<char>(c ^ 1);
            }
            std::string_view refill = std::string_view(now).substr(cut);
            if (::ftruncate(fd, static_cast<off_t>(cut)) != 0 ||
                ::pwrite(fd, refill.data(), refill.size(), static_cast<off_t>(cut)) !=
                    static_cast<ssize_t>(refill.size()))
                std::abort();
        }
        auto step = reader.next(line);
        if (step == ReverseReader::Step::end) break;
        if (step == ReverseReader::Step::need_block) {
            if (reader.read_block() != 0) std::abort();
            continue;
        }
        lines.emplace_back(line);
    }
    if (!starts(lines, want) && !(taken == 0 && starts(lines, expected_lines(now))))
        std::abort();  // a line that was never in the file: joined across the change
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_stats::count(size);
    std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // An anonymous in-memory file, reached by path like a history file.
    int fd = ::memfd_create("history", MFD_CLOEXEC);
    if (fd < 0) return 0;
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) {
            ::close(fd);
            return 0;
        }
        done += static_cast<std::size_t>(n);
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);

    const auto want = expected_lines(bytes);
    const std::size_t from_input = size ? 1 + data[0] % 61 : 1;
    for (std::size_t block : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3},
                              from_input, std::size_t{64}, std::size_t{65536}}) {
        if (reader_lines(path, block) != want) std::abort();
    }
    if (size >= 3) {
        std::size_t taken = data[1] % (want.size() + 1);
        std::size_t cut = size * data[2] / 256;
        check_cut_and_refill(fd, path, bytes, from_input, taken, cut, want);
    }
    ::close(fd);
    return 0;
}
