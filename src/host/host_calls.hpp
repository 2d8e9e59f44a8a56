// The host calls both modules make the same way, each raising the host's own
// error as the interpreter's code would. A module's helpers (src/soak/host.*,
// src/journal/host.*) bring these in beside what is its own.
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

// Raises the host's OSError subclass for `err`; `filename` is attached when
// given.
[[noreturn]] void raise_errno(int err, nb::handle filename = nb::handle());

}  // namespace tovira::host
