/*
 * Looks a name up in the bound module dict afresh on each call, then in the builtins, so a rebound
 * global takes effect.
 */
#include "host/module_globals.hpp"

#include "host/host_calls.hpp"

namespace tovira::host {

void ModuleGlobals::bind(nb::handle module_dict) {
    dict_ = nb::borrow(module_dict);
}

nb::object ModuleGlobals::get_or_empty(const char* name) const {
    nb::str key(name);
    PyObject* value = PyDict_GetItemWithError(dict_.ptr(), key.ptr());  // borrowed
    if (!value && PyErr_Occurred()) throw nb::python_error();
    // A missing name gives an invalid object, which sends operator[] on to the builtins.
    return nb::borrow(value);
}

nb::object ModuleGlobals::operator[](const char* name) const {
    nb::object value = get_or_empty(name);
    return value.is_valid() ? value : builtin(name);
}

}  // namespace tovira::host
