// Appends whole lines to a file so that lines of concurrent writers, in this
// process or others, never interleave. Pure C++: no interpreter involved.
#pragma once

#include <string_view>

#include "unique_fd.hpp"

namespace tovira::journal {

class AppendFile {
public:
    // Opens `path` for appending, creating it (mode 0666 before umask) when
    // missing. Returns 0 or an errno value.
    int open(const char *path);

    // Appends `text` and a line feed in one write(). When the file does not
    // end with a line feed (a line cut short by a crash), a line feed is put
    // in front so the new line starts on a line of its own.
    // Returns 0 or an errno value.
    int append_line(std::string_view text);

    // Closes the file; returns 0 or an errno value.
    int close() { return fd_.close(); }

private:
    int ends_without_line_feed(bool &missing) const;

    UniqueFd fd_;
    bool readable_ = false;
};

}  // namespace tovira::journal
