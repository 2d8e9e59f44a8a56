/*
 * Keeps a signal handler's exception until the native wait is over, and pairs a host lock's
 * acquire with a single release call.
 */
#include "host/host_waits.hpp"

#include <utility>

namespace tovira::host {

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
    // Cleared before the call, so a release that raises is not tried again by the destructor.
    held_ = false;
    lock_.attr("release")();
}

LockHold::~LockHold() {
    if (!held_) return;
    // Saves a pending host exception around the call and restores it afterwards.
    nb::error_scope keep_pending;
    PyObject* done = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
    if (done)
        Py_DECREF(done);
    else
        PyErr_Clear();
}

}  // namespace tovira::host
