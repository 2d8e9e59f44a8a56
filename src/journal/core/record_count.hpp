// Counts the records of a history file and their verdicts in one forward
// pass, without the interpreter, so that listing products stays fast on
// histories of millions of lines. Each line is read by read_record_line();
// those it leaves to the host are handed back by position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "record_line.hpp"

namespace tovira::journal {

struct LineSpan {
    std::uint64_t offset;  // of the line's first byte after stripping
    std::uint64_t length;
};

struct HistoryCount {
    std::uint64_t records = 0;
    std::uint64_t ng = 0;
    std::uint64_t error = 0;
    // The first and the last record with a time, by position, among the
    // lines decided here; a length of 0 when there is none.
    LineSpan first_timed{0, 0};
    LineSpan last_timed{0, 0};
    std::vector<LineSpan> in_doubt;  // in file order
    std::uint64_t bytes = 0;         // read in all
};

// Error code of count_history() for a path that is not a regular file (a
// FIFO would block the reader, a device never end).
inline constexpr int not_regular_file = -1;

// Counts the history file at `path`, split into lines at line feeds, each
// stripped of ASCII white space, blank lines left out, as the reverse reader
// hands them out. Reads as far as the file reaches when it is opened, or
// less if it shrinks meanwhile. Returns 0, an errno value or
// not_regular_file.
int count_history(const char* path, HistoryCount& out);

}  // namespace tovira::journal
