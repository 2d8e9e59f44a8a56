// Small helpers for calling into the host exactly as its own code would:
// name lookup in the module's namespace, attribute defaults, formatting,
// rounding, comparisons and arithmetic, each raising the host's error.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>

#include "host_calls.hpp"

namespace soak {

namespace nb = nanobind;

using tovira::host::compare;
using tovira::host::owned;
using tovira::host::truthy;

// Remembers the module's namespace; called once while the module loads.
void set_module_namespace(nb::handle dict);

// The value a global name of the module has right now, falling back to the
// builtins, or NameError, as a name inside a function of the module would.
nb::object global(const char* name);

// The value a global name has right now, or an empty object when it is unset.
nb::object global_or_empty(const char* name);

// A builtin of the host (type, round, min, ...).
nb::object builtin(const char* name);

// getattr(obj, name, fallback): only AttributeError gives the fallback.
nb::object getattr_or(nb::handle obj, const char* name, nb::handle fallback);

// format(value, format_spec); an empty one gives the value's plain text.
nb::object format(nb::handle value, const char* format_spec = "");

// round(value, ndigits).
nb::object round_to(nb::handle value, int ndigits);

// The concatenation of texts (each a host str).
nb::object concat(std::initializer_list<nb::handle> parts);

// len(obj) as a host int.
nb::object length(nb::handle obj);

// A new host str from UTF-8 text.
nb::object text(const char* utf8);

// While alive, `exc` is the exception being handled, as inside an `except`
// or `finally` block; errors raised meanwhile get it as their __context__.
class HandlingScope {
public:
    explicit HandlingScope(nb::handle exc);
    HandlingScope(const HandlingScope&) = delete;
    HandlingScope& operator=(const HandlingScope&) = delete;
    ~HandlingScope();

private:
    PyObject* previous_;
};

}  // namespace soak
