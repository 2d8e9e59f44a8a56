#include "host.hpp"

#include <cerrno>

namespace tovira::journal::host {

namespace {
PyObject* module_namespace = nullptr;  // strong reference, kept for the process
}

void set_module_namespace(nb::handle module_dict) {
    Py_XSETREF(module_namespace, Py_NewRef(module_dict.ptr()));
}

nb::object global(const char* name) {
    PyObject* value = PyDict_GetItemString(module_namespace, name);
    if (!value) {
        PyObject* builtins = PyEval_GetBuiltins();
        value = builtins ? PyDict_GetItemString(builtins, name) : nullptr;
    }
    if (!value) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw nb::python_error();
    }
    return nb::borrow(value);
}

void raise_not_a_regular_file(nb::handle filename) {
    PyErr_SetObject(
        PyExc_OSError,
        nb::make_tuple(nb::int_(EINVAL), nb::str("Not a regular file"), filename).ptr());
    throw nb::python_error();
}

FsPath fs_path(nb::handle path) {
    PyObject* name = PyOS_FSPath(path.ptr());
    if (!name) throw nb::python_error();
    FsPath out{nb::steal(name), nb::object()};
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(name, &encoded)) throw nb::python_error();
    out.encoded = nb::steal(encoded);
    return out;
}

EntryKind entry_kind(nb::handle path) {
    FsPath fs;
    try {
        fs = fs_path(path);
    } catch (nb::python_error& e) {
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

bool SignalCheck::operator()() {
    if (raised_) return false;
    nb::gil_scoped_acquire with_gil;
    if (PyErr_CheckSignals() == 0) return true;
    raised_.emplace();  // takes the pending exception
    return false;
}

void SignalCheck::raise_pending() {
    if (raised_) {
        nb::python_error raised = std::move(*raised_);
        raised_.reset();
        throw raised;
    }
}

LockHold::LockHold(nb::handle lock) : lock_(nb::borrow(lock)) {
    lock_.attr("acquire")();
    held_ = true;
}

void LockHold::release() {
    if (!held_) return;
    held_ = false;
    lock_.attr("release")();
}

LockHold::~LockHold() {
    if (!held_) return;
    nb::error_scope keep_pending;
    PyObject* done = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
    if (done)
        Py_DECREF(done);
    else
        PyErr_Clear();
}

nb::object join(nb::handle a, nb::handle b) {
    PyObject* joined = PyNumber_TrueDivide(a.ptr(), b.ptr());
    if (!joined) throw nb::python_error();
    return nb::steal(joined);
}

std::pair<nb::object, nb::object> unpack_pair(nb::handle value) {
    nb::object it = nb::steal(PyObject_GetIter(value.ptr()));
    if (!it) throw nb::python_error();
    nb::object items[3];
    int count = 0;
    for (; count < 3; ++count) {
        PyObject* item = PyIter_Next(it.ptr());
        if (!item) break;
        items[count] = nb::steal(item);
    }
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

bool clear_if(PyObject* type) {
    if (!PyErr_ExceptionMatches(type)) return false;
    PyErr_Clear();
    return true;
}

}  // namespace tovira::journal::host
