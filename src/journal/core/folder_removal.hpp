// Removing what a product's logs folder holds through descriptors of the
// folder itself, so that a link put in its place once the removal started
// leads nowhere. Pure C++.
#pragma once

#include <sys/types.h>

#include <string>

#include "host/core/unique_fd.hpp"

namespace tovira::journal {

// A folder opened for removal, with its parent: `name` inside `parent` was
// this very folder (device and inode) when it was opened.
struct OpenedFolder {
    std::string name;
    UniqueFd parent;
    UniqueFd dir;
    dev_t device = 0;
    ino_t inode = 0;
};

// Opens the folder `name` in the folder `parent_path`, never following a
// link in `name` itself. Returns 0 or an errno value: ENOENT when either is
// missing, ELOOP when `name` is a link, ENOTDIR when it is something else.
int open_folder(const char* parent_path, const char* name, OpenedFolder& folder);

// Unlinks every entry of `folder` whose name ends in ".jpg" (a link as a
// link), then the entry `history_name`; an entry that cannot be removed
// stays. Sets `images` to the ".jpg" entries removed. Returns 0 or the errno
// of listing the folder.
int clear_folder(const OpenedFolder& folder, const char* history_name, long& images);

}  // namespace tovira::journal
