/*
 * Turns one lstat() into a kind, so even a dangling link counts as present.
 */
#include "file_entry.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace tovira::journal {

int entry_kind(const char* path, EntryKind& kind) {
    struct stat st;
    if (::lstat(path, &st) != 0) {
        // ENOTDIR: a component before the last is no folder, as in "file/x".
        if (errno == ENOENT || errno == ENOTDIR) {
            kind = EntryKind::missing;
            return 0;
        }
        // `kind` keeps the caller's old value here.
        return errno;
    }
    if (S_ISREG(st.st_mode))
        kind = EntryKind::regular_file;
    else if (S_ISDIR(st.st_mode))
        kind = EntryKind::directory;
    else if (S_ISLNK(st.st_mode))
        kind = EntryKind::symbolic_link;
    else
        kind = EntryKind::other;
    return 0;
}

}  // namespace tovira::journal
