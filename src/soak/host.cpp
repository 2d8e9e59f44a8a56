/*
 * Rounds through the host's own builtin, and swaps the interpreter's handled exception for the
 * lifetime of a scope.
 */
#include "host.hpp"

namespace soak {

nb::object round_to(nb::handle value, int ndigits) {
    return builtin("round")(value, ndigits);
}

HandlingScope::HandlingScope(nb::handle exc) : previous_(PyErr_GetHandledException()) {
    PyErr_SetHandledException(exc.ptr());
}

HandlingScope::~HandlingScope() {
    // Setting takes its own reference, so the one obtained by the constructor is still released
    // afterwards.
    PyErr_SetHandledException(previous_);
    Py_XDECREF(previous_);
}

}  // namespace soak
