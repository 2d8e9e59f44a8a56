// Small helpers for talking to the host interpreter from the journal's
// binding code: module-level names, host exceptions, the journal's lock.
#pragma once

#include <nanobind/nanobind.h>

#include <utility>

namespace tovira::journal::host {

namespace nb = nanobind;

// Remembers the module's namespace so names are looked up there at each use.
void set_module_namespace(nb::handle module_dict);

// The value bound to `name` in the module's namespace, else among the
// builtins, as a global name lookup in the module would find it.
// Raises NameError when neither has it.
nb::object global(const char *name);

// Raises the host's OSError subclass for `err`; `filename` is attached when
// given.
[[noreturn]] void raise_errno(int err, nb::handle filename = nb::handle());

// A path in the two forms a native open needs: the host's text form (as
// os.fspath gives it, used in error messages) and the file-system bytes.
struct FsPath {
    nb::object name;
    nb::object encoded;
    const char *c_str() const { return PyBytes_AS_STRING(encoded.ptr()); }
};
FsPath fs_path(nb::handle path);

// Holds a host lock object (through its acquire() and release()) for the
// lifetime of the guard. release() reports a failing release; the destructor
// releases quietly if the guard is left by an exception.
class LockHold {
public:
    explicit LockHold(nb::handle lock);
    LockHold(const LockHold &) = delete;
    LockHold &operator=(const LockHold &) = delete;
    ~LockHold();
    void release();

private:
    nb::object lock_;
    bool held_ = false;
};

// Truth value of `value` by the host's rules.
bool truthy(nb::handle value);

// `a / b` by the host's operator (joins a path and a name).
nb::object join(nb::handle a, nb::handle b);

// The two items of an iterable that must hold exactly two, as `a, b = value`.
std::pair<nb::object, nb::object> unpack_pair(nb::handle value);

// Whether the pending host exception is one of `type`; clears it if so.
bool clear_if(PyObject *type);

}  // namespace tovira::journal::host
