// Reads a file backwards in fixed-size blocks and hands out its complete
// lines, last line first. Pure C++: no interpreter involved.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "byte_buffer.hpp"
#include "host/core/unique_fd.hpp"

namespace tovira::journal {

// Strips ASCII white space (space, \t, \n, \v, \f, \r) from both ends.
std::string_view strip_ascii_space(std::string_view text);

class ReverseReader {
public:
    enum class Step { line, need_block, end };

    explicit ReverseReader(std::size_t block);

    // Opens `path` read-only without blocking (a FIFO would block a plain
    // open) and fixes the end of the data at the current file size. With
    // `follow_links` false a link as the last component is refused (ELOOP).
    // Returns 0 or an errno value: EISDIR for a directory, ESPIPE for
    // anything else that is not a regular file, EINTR when a signal came in
    // first (the caller may run its handlers and call open() again).
    int open(const char* path, bool follow_links = true);

    // Hands out the next line from the blocks read so far: Step::line with
    // `line` set (stripped, never blank; valid until the next call),
    // Step::need_block when read_block() must run first, or Step::end.
    Step next(std::string_view& line);

    // Whether the line last handed out by next() is all ASCII.
    bool line_is_ascii() const { return line_ascii_; }

    // Reads the block that lies in front of everything read so far.
    // Returns 0 or an errno value. EINTR leaves the read half done: the next
    // call goes on with it. A file that no longer holds what was read from it
    // (a read that comes back short, or bytes already read that changed) has
    // been cut and perhaps refilled under the reader: the iteration ends
    // there, with the lines handed out so far and nothing joined across the
    // change. So does a block that two reads of it do not give alike: the
    // file was rewritten in place while it was read.
    int read_block();

    // Releases the file and the buffer; the reader hands out nothing more.
    void close();

    bool is_open() const { return fd_.valid(); }

private:
    void make_room(std::size_t step);

    std::size_t block_;
    UniqueFd fd_;
    bool finished_ = false;
    unsigned long long size_ = 0;  // the file's size at open()
    unsigned long long pos_ = 0;   // end of the part of the file not read yet
    ByteBuffer buf_;
    std::size_t cap_ = 0;
    // Bytes read but not handed out: buf_[start_, end_). The last `clean_`
    // of them are known to hold no line feed.
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    std::size_t clean_ = 0;
    bool clean_high_ = false;  // those `clean_` bytes hold a byte of 0x80 or more
    bool line_ascii_ = false;
    // The block being read, kept across a read that a signal interrupted:
    // its size and the bytes already in, and how many known bytes after it
    // are read again (plus the line feed that ends them) to tell that the
    // file still holds what it held.
    std::size_t step_ = 0;
    std::size_t got_ = 0;
    std::size_t recheck_ = 0;
    bool recheck_lf_ = false;
    std::array<char, 4097> reread_;
    // The block read a second time, and how much of it is in.
    ByteBuffer twice_;
    std::size_t again_ = 0;
};

}  // namespace tovira::journal
