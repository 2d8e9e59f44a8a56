// The host calls both modules make the same way, each raising the host's own
// error as the interpreter's code would.
#pragma once

#include <nanobind/nanobind.h>

namespace tovira::host {

namespace nb = nanobind;

// Wraps a new reference from the C API, throwing the pending error on NULL.
nb::object owned(PyObject* result);

// `bool(value)`, raising what the host's truth test raises.
bool truthy(nb::handle value);

// The host's rich comparison `a <op> b` as a truth value (op is Py_LT, ...).
bool compare(nb::handle a, nb::handle b, int op);

// A builtin of the host (type, round, min, ...), or NameError.
nb::object builtin(const char* name);

// getattr(obj, name, fallback): only AttributeError gives the fallback.
nb::object getattr_or(nb::handle obj, const char* name, nb::handle fallback);

// Whether the pending host exception is one of `type`; clears it if so.
bool clear_if(PyObject* type);

// Raises the host's OSError subclass for `err`; `filename` is attached when
// given.
[[noreturn]] void raise_errno(int err, nb::handle filename = nb::handle());

// A path in the two forms a native open needs: the host's text form (as
// os.fspath gives it, for error messages) and the file-system bytes, as
// os.fsencode makes them.
struct FsPath {
    nb::object name;
    nb::object encoded;
    const char* c_str() const { return PyBytes_AS_STRING(encoded.ptr()); }
    std::size_t size() const { return static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())); }
};
FsPath fs_path(nb::handle path);

}  // namespace tovira::host
