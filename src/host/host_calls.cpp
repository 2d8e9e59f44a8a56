/*
 * Wraps C API calls so that a failure leaves as nb::python_error, carrying the pending host
 * exception, and an object result leaves holding its own reference. The GIL must be held
 * throughout.
 */
#include "host/host_calls.hpp"

#include <cerrno>

namespace tovira::host {

nb::object owned(PyObject* result) {
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

bool truthy(nb::handle value) {
    int v = PyObject_IsTrue(value.ptr());
    if (v < 0) throw nb::python_error();
    return v != 0;
}

bool compare(nb::handle a, nb::handle b, int op) {
    // Identity decides first: an object compared with itself is equal under Py_EQ without its
    // __eq__ being called, so a NaN object equals itself.
    int v = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (v < 0) throw nb::python_error();
    return v != 0;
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

nb::object getattr_or(nb::handle obj, const char* name, nb::handle fallback) {
    nb::str key(name);
    PyObject* value = nullptr;
    // Gives 1 with a new reference, 0 for a missing attribute with no exception left pending, or
    // -1 for another error.
    int found = _PyObject_LookupAttr(obj.ptr(), key.ptr(), &value);
    if (found < 0) throw nb::python_error();
    if (found == 0) return nb::borrow(fallback);
    return nb::steal(value);
}

bool clear_if(PyObject* type) {
    if (!PyErr_ExceptionMatches(type)) return false;
    PyErr_Clear();
    return true;
}

void raise_errno(int err, nb::handle filename) {
    errno = err;
    if (filename)
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    else
        PyErr_SetFromErrno(PyExc_OSError);
    throw nb::python_error();
}

FsPath fs_path(nb::handle path) {
    FsPath out{owned(PyOS_FSPath(path.ptr())), nb::object()};
    PyObject* encoded = nullptr;
    // Refuses an embedded null byte with ValueError, so c_str() never ends short of size().
    if (!PyUnicode_FSConverter(out.name.ptr(), &encoded)) throw nb::python_error();
    out.encoded = nb::steal(encoded);
    return out;
}

}  // namespace tovira::host
