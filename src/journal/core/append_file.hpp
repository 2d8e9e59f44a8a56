// Appends whole lines to a file so that lines of concurrent writers, in this
// process or others, never interleave. Pure C++: no interpreter involved.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "host/core/unique_fd.hpp"

namespace tovira::journal {

// Returned by AppendFile::open for an entry that is there but is no regular
// file (a FIFO, a socket, a device): it is not written.
inline constexpr int not_a_regular_file = -1;

class AppendFile {
public:
    // `on_interrupt` is asked whenever a system call was interrupted by a
    // signal: true to try again, false to give the call up with EINTR.
    // Without it every interrupted call is tried again.
    explicit AppendFile(std::function<bool()> on_interrupt = {})
        : on_interrupt_(std::move(on_interrupt)) {}

    // Opens `path` for appending, creating it (mode 0666 before umask) when
    // missing. A link in the last component is not followed (ELOOP), and
    // the open never waits for the other end of a FIFO. Returns 0, an errno
    // value, or not_a_regular_file.
    int open(const char* path);

    // Appends `text` and a line feed in one write(). When the file does not
    // end with a line feed (a line cut short by a crash), a line feed is put
    // in front so the new line starts on a line of its own. `unlinked` tells
    // that the line is not where the path leads: either the file was no
    // longer the one at the path once the lock was held (another process
    // replaced or removed it, as a prune does under the lock), and nothing
    // was written, or the file had lost its last name by the time the line
    // was in it (removed meanwhile), so that nobody can read the line.
    // Returns 0 or an errno value.
    int append_line(std::string_view text, bool& unlinked);

    // Closes the file; returns 0 or an errno value.
    int close() { return fd_.close(); }

private:
    bool go_on_after_interrupt() const { return !on_interrupt_ || on_interrupt_(); }
    int open_retrying(const char* path, int flags, int& fd) const;
    int lock_exclusive(bool& locked) const;
    int ends_without_line_feed(bool& missing) const;
    int write_all(const std::string& out) const;
    bool replaced() const;

    std::function<bool()> on_interrupt_;
    UniqueFd fd_;
    std::string path_;
    bool readable_ = false;
};

}  // namespace tovira::journal
