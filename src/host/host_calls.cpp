#include "host_calls.hpp"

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
    int v = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (v < 0) throw nb::python_error();
    return v != 0;
}

void raise_errno(int err, nb::handle filename) {
    errno = err;
    if (filename)
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    else
        PyErr_SetFromErrno(PyExc_OSError);
    throw nb::python_error();
}

}  // namespace tovira::host
