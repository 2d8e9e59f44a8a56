// Writing a report file so that readers see the old file or the new one,
// never a part of either, without ever turning a link or a device that the
// user named into a regular file.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

namespace soak::core {

// Called when a blocking system call was interrupted by a signal, or may have
// been (a write that ended short), so that the caller can run its signal
// handlers. Returns true to go on, false to give up (the write then fails
// with EINTR).
using OnInterrupt = std::function<bool()>;

// Writes data to out as a user expects of a report file:
// - a regular file, or no file at all, is replaced atomically: data goes to a
//   new temporary file in the same directory (created exclusively, mode 0666
//   before the umask, like a plain new file), is flushed to the device and
//   renamed over the target; the directory is then flushed too, so that the
//   new name survives a power loss. On failure nothing is left behind: the
//   temporary file is removed and an existing target is untouched;
// - a symbolic link is followed (through a chain of links, up to the
//   system's own limit) and the file it ends at is replaced as above, beside
//   itself; a dangling link gets its target created the same way. The link
//   stays as it was;
// - anything else that exists (a FIFO, a character or block device, a
//   directory, a socket) is opened and written in place, as a plain write
//   would: no temporary file, no rename, and the open's own error for what
//   cannot be written. Opening a FIFO waits for a reader as a plain open
//   does; on_interrupt decides whether a signal ends that wait;
// - a regular file reached through one of the kernel's own links whose text
//   names no file (/proc/self/fd/N of a deleted file) is truncated and
//   written in place, as a plain write would.
// Returns 0 on success, else the errno value of the step that failed.
// Blocking file I/O only; safe to call without any interpreter lock.
int write_file(const std::filesystem::path& out, std::string_view data,
               const OnInterrupt& on_interrupt);

}  // namespace soak::core
