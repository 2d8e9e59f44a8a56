/*
 * Gives native code the behaviour of the matching Python steps, for looking at a path and for
 * unpacking a pair, with failures thrown as Python exceptions.
 */
#include "host.hpp"

#include <cerrno>

namespace tovira::journal::host {

void raise_not_a_regular_file(nb::handle filename) {
    PyErr_SetObject(
        PyExc_OSError,
        nb::make_tuple(nb::int_(EINVAL), nb::str("Not a regular file"), filename).ptr());
    throw nb::python_error();
}

EntryKind entry_kind(nb::handle path) {
    FsPath fs;
    try {
        fs = fs_path(path);
    } catch (nb::python_error& e) {
        // Only ValueError means missing, which includes its subclass UnicodeEncodeError; a
        // TypeError for an argument that is no path goes on to the caller.
        if (!e.matches(PyExc_ValueError)) throw;
        return EntryKind::missing;
    }
    EntryKind kind = EntryKind::missing;
    int err;
    {
        nb::gil_scoped_release unlocked;
        err = tovira::journal::entry_kind(fs.c_str(), kind);
    }
    if (err) raise_errno(err, fs.name);
    return kind;
}

std::pair<nb::object, nb::object> unpack_pair(nb::handle value) {
    nb::object it = owned(PyObject_GetIter(value.ptr()));
    // A third item is enough to prove there are too many, so even an endless iterator is left
    // after three.
    nb::object items[3];
    int count = 0;
    for (; count < 3; ++count) {
        PyObject* item = PyIter_Next(it.ptr());
        if (!item) break;
        items[count] = nb::steal(item);
    }
    // PyIter_Next returns null both at the end and on an error, so this must come before the
    // counts are judged.
    if (PyErr_Occurred()) throw nb::python_error();
    if (count == 3) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw nb::python_error();
    }
    if (count < 2) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", count);
        throw nb::python_error();
    }
    return {items[0], items[1]};
}

}  // namespace tovira::journal::host
