// What stands at a path in a product's logs folder, looked at without
// following a link in its last component. Pure C++.
#pragma once

namespace tovira::journal {

enum class EntryKind { missing, regular_file, directory, symbolic_link, other };

// Sets `kind` for the entry at `path` itself; a path that cannot exist (a
// missing folder on the way) is missing. Returns 0 or an errno value.
int entry_kind(const char* path, EntryKind& kind);

}  // namespace tovira::journal
