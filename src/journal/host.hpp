// Small helpers for talking to the host interpreter from the journal's
// binding code: module-level names, host exceptions, the journal's lock.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <utility>

#include "core/file_entry.hpp"
#include "host_calls.hpp"

namespace tovira::journal::host {

namespace nb = nanobind;

using tovira::host::compare;
using tovira::host::owned;
using tovira::host::raise_errno;
using tovira::host::truthy;

// Remembers the module's namespace so names are looked up there at each use.
void set_module_namespace(nb::handle module_dict);

// The value bound to `name` in the module's namespace, else among the
// builtins, as a global name lookup in the module would find it.
// Raises NameError when neither has it.
nb::object global(const char* name);

// Raises the host's OSError saying that `filename` is not a regular file.
[[noreturn]] void raise_not_a_regular_file(nb::handle filename);

// A path in the two forms a native open needs: the host's text form (as
// os.fspath gives it, used in error messages) and the file-system bytes.
struct FsPath {
    nb::object name;
    nb::object encoded;
    const char* c_str() const { return PyBytes_AS_STRING(encoded.ptr()); }
};
FsPath fs_path(nb::handle path);

// What stands at `path` itself, a link in its last component not followed,
// looked at with the GIL released. A path the file system cannot take (a NUL
// inside, a text without bytes) is missing, as the host's exists() has it;
// other failures raise the host's OSError.
EntryKind entry_kind(nb::handle path);

// Lets the host run its signal handlers when a system call made with the GIL
// released was interrupted by a signal, so that Ctrl-C is not held up by a
// native wait. Call it without the GIL: true means try again, false that a
// handler raised (then and ever after). raise_pending() raises what the
// handler raised; call it with the GIL once the native work is over.
class SignalCheck {
public:
    bool operator()();
    void raise_pending();

private:
    std::optional<nb::python_error> raised_;
};

// Holds a host lock object (through its acquire() and release()) for the
// lifetime of the guard. release() reports a failing release; the destructor
// releases quietly if the guard is left by an exception.
class LockHold {
public:
    explicit LockHold(nb::handle lock);
    LockHold(const LockHold&) = delete;
    LockHold& operator=(const LockHold&) = delete;
    ~LockHold();
    void release();

private:
    nb::object lock_;
    bool held_ = false;
};

// `a / b` by the host's operator (joins a path and a name).
nb::object join(nb::handle a, nb::handle b);

// The two items of an iterable that must hold exactly two, as `a, b = value`.
std::pair<nb::object, nb::object> unpack_pair(nb::handle value);

// Whether the pending host exception is one of `type`; clears it if so.
bool clear_if(PyObject* type);

}  // namespace tovira::journal::host
