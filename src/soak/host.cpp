#include "host.hpp"

namespace soak {

namespace {

PyObject* g_namespace = nullptr;  // strong reference, kept for the process

}  // namespace

void set_module_namespace(nb::handle dict) {
    Py_XINCREF(dict.ptr());
    Py_XSETREF(g_namespace, dict.ptr());
}

nb::object global_or_empty(const char* name) {
    PyObject* value = PyDict_GetItemString(g_namespace, name);  // borrowed
    return nb::borrow(value);
}

nb::object builtin(const char* name) {
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed
    PyObject* value = builtins ? PyDict_GetItemString(builtins, name) : nullptr;
    if (!value) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw nb::python_error();
    }
    return nb::borrow(value);
}

nb::object global(const char* name) {
    nb::object key = text(name);
    PyObject* value = PyDict_GetItemWithError(g_namespace, key.ptr());  // borrowed
    if (value) return nb::borrow(value);
    if (PyErr_Occurred()) throw nb::python_error();
    return builtin(name);
}

nb::object getattr_or(nb::handle obj, const char* name, nb::handle fallback) {
    nb::object key = text(name);
    PyObject* value = nullptr;
    int found = _PyObject_LookupAttr(obj.ptr(), key.ptr(), &value);
    if (found < 0) throw nb::python_error();
    if (found == 0) return nb::borrow(fallback);
    return nb::steal(value);
}

nb::object format(nb::handle value, const char* format_spec) {
    nb::object spec_text = text(format_spec);
    return owned(PyObject_Format(value.ptr(), spec_text.ptr()));
}

nb::object round_to(nb::handle value, int ndigits) {
    return builtin("round")(value, ndigits);
}

nb::object concat(std::initializer_list<nb::handle> parts) {
    nb::object list = owned(PyList_New(0));
    for (nb::handle part : parts)
        if (PyList_Append(list.ptr(), part.ptr()) < 0) throw nb::python_error();
    nb::object empty = text("");
    return owned(PyUnicode_Join(empty.ptr(), list.ptr()));
}

nb::object length(nb::handle obj) {
    Py_ssize_t n = PyObject_Size(obj.ptr());
    if (n < 0) throw nb::python_error();
    return owned(PyLong_FromSsize_t(n));
}

nb::object text(const char* utf8) {
    return owned(PyUnicode_FromString(utf8));
}

HandlingScope::HandlingScope(nb::handle exc) : previous_(PyErr_GetHandledException()) {
    PyErr_SetHandledException(exc.ptr());
}

HandlingScope::~HandlingScope() {
    PyErr_SetHandledException(previous_);
    Py_XDECREF(previous_);
}

}  // namespace soak
