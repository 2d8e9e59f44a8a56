// Coverage-guided fuzz target for the reverse line reader.
// Oracle: a forward split of the same bytes at every line feed, each piece
// stripped of ASCII white space, blank pieces dropped, the list reversed. The
// reader must hand out exactly that for every block size.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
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
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

std::vector<std::string> expected_lines(std::string_view data) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        std::size_t nl = data.find('\n', start);
        std::string_view piece = data.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        piece = strip(piece);
        if (!piece.empty())
            lines.emplace_back(piece);
        if (nl == std::string_view::npos)
            break;
        start = nl + 1;
    }
    return {lines.rbegin(), lines.rend()};
}

std::vector<std::string> reader_lines(const char *path, std::size_t block) {
    ReverseReader reader(block);
    if (reader.open(path) != 0)
        std::abort();
    std::vector<std::string> lines;
    std::string_view line;
    while (true) {
        auto step = reader.next(line);
        if (step == ReverseReader::Step::end)
            break;
        if (step == ReverseReader::Step::need_block) {
            if (reader.read_block() != 0)
                std::abort();
            continue;
        }
        if (line.empty() || strip(line).size() != line.size())
            std::abort();  // a blank or unstripped line
        bool ascii = true;
        for (char c : line)
            ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        if (reader.line_is_ascii() != ascii)
            std::abort();  // the reader's ASCII flag disagrees with the bytes
        lines.emplace_back(line);
    }
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz_stats::count(size);
    std::string_view bytes(reinterpret_cast<const char *>(data), size);

    // An anonymous in-memory file, reached by path like a history file.
    int fd = ::memfd_create("history", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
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
        if (reader_lines(path, block) != want)
            std::abort();
    }
    ::close(fd);
    return 0;
}
