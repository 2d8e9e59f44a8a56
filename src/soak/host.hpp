// The harness's own helpers for calling into the host exactly as its own
// code would, beside the ones both modules share (src/host/).
#pragma once

#include <nanobind/nanobind.h>

#include "host/host_calls.hpp"
#include "module_state.hpp"

namespace soak {

namespace nb = nanobind;

using namespace tovira::host;

// The value a global name of the module has right now, falling back to the
// builtins, or NameError, as a name inside a function of the module would.
inline nb::object global(const char* name) {
    return module_state().globals[name];
}

// The value a global name has right now, or an empty object when it is unset.
inline nb::object global_or_empty(const char* name) {
    return module_state().globals.get_or_empty(name);
}

// round(value, ndigits).
nb::object round_to(nb::handle value, int ndigits);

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
