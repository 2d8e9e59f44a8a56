// Lines from the end of a history file, as the host sees them: opening the
// file, each read with the GIL released and Ctrl-C answered, a line's text.
// Shared by `_reversed_lines` and the history query.
#pragma once

#include <nanobind/nanobind.h>

#include <string_view>

#include "core/reverse_reader.hpp"

namespace tovira::journal {

namespace nb = nanobind;

// Opens `path` for `reader`; raises the host's OSError (with the file name)
// on failure. Returns the errno of a failed open without raising when it
// equals `tolerated` (0: none tolerated). With `follow_links` false a link
// as the file's own name is refused (ELOOP).
int open_reader(ReverseReader& reader, nb::handle path, int tolerated = 0,
                bool follow_links = true);

// Runs the host's signal handlers after a system call was interrupted; an
// exception they raise (KeyboardInterrupt) is thrown. Needs the GIL.
void run_signal_handlers();

// Advances `reader` to its next line, reading blocks with the GIL released.
// Returns false at the end; raises the host's OSError when a read fails.
bool next_line_bytes(ReverseReader& reader, std::string_view& line);

// The host text of one line: UTF-8, invalid sequences replaced by U+FFFD.
nb::object decode_line(std::string_view line);

}  // namespace tovira::journal
