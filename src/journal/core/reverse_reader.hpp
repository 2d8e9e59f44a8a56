// Reads a file backwards in fixed-size blocks and hands out its complete
// lines, last line first. Pure C++: no interpreter involved.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "unique_fd.hpp"

namespace tovira::journal {

// Strips ASCII white space (space, \t, \n, \v, \f, \r) from both ends.
std::string_view strip_ascii_space(std::string_view text);

class ReverseReader {
public:
    enum class Step { line, need_block, end };

    explicit ReverseReader(std::size_t block);

    // Opens `path` read-only and fixes the end of the data at the current file
    // size. Returns 0 or an errno value (EISDIR for a directory).
    int open(const char *path);

    // Hands out the next line from the blocks read so far: Step::line with
    // `line` set (stripped, never blank; valid until the next call),
    // Step::need_block when read_block() must run first, or Step::end.
    Step next(std::string_view &line);

    // Whether the line last handed out by next() is all ASCII.
    bool line_is_ascii() const { return line_ascii_; }

    // Reads the block that lies in front of everything read so far.
    // Returns 0 or an errno value.
    int read_block();

    // Releases the file; the reader hands out nothing more.
    void close();

    bool is_open() const { return fd_.valid(); }

private:
    void make_room(std::size_t step);

    std::size_t block_;
    UniqueFd fd_;
    bool finished_ = false;
    unsigned long long pos_ = 0;  // end of the part of the file not read yet
    std::unique_ptr<char[]> buf_;
    std::size_t cap_ = 0;
    // Bytes read but not handed out: buf_[start_, end_). The last `clean_`
    // of them are known to hold no line feed.
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    std::size_t clean_ = 0;
    bool clean_high_ = false;  // those `clean_` bytes hold a byte of 0x80 or more
    bool line_ascii_ = false;
};

}  // namespace tovira::journal
