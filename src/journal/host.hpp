// The journal's own helpers for talking to the host, beside the ones both
// modules share (src/host/).
#pragma once

#include <nanobind/nanobind.h>

#include <utility>

#include "core/file_entry.hpp"
#include "host/host_calls.hpp"
#include "host/host_waits.hpp"
#include "module_state.hpp"

namespace tovira::journal::host {

namespace nb = nanobind;

using namespace tovira::host;

// The value bound to `name` in the module's namespace, else among the
// builtins, as a global name lookup in the module would find it.
// Raises NameError when neither has it.
inline nb::object global(const char* name) {
    return module_state().globals[name];
}

// Raises the host's OSError saying that `filename` is not a regular file.
[[noreturn]] void raise_not_a_regular_file(nb::handle filename);

// What stands at `path` itself, a link in its last component not followed,
// looked at with the GIL released. A path the file system cannot take (a NUL
// inside, a text without bytes) is missing, as the host's exists() has it;
// other failures raise the host's OSError.
EntryKind entry_kind(nb::handle path);

// The two items of an iterable that must hold exactly two, as `a, b = value`.
std::pair<nb::object, nb::object> unpack_pair(nb::handle value);

}  // namespace tovira::journal::host
