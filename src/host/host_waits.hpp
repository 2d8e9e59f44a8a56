// Waiting without holding the host up: a host lock held for a scope, and the
// host's signal handlers run while a native call waits without the GIL.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>

namespace tovira::host {

namespace nb = nanobind;

// Lets the host run its signal handlers when a system call made with the GIL
// released was interrupted by a signal, so that Ctrl-C is not held up by a
// native wait. Call it without the GIL: true means try again, false that a
// handler raised (then and ever after). raise_pending() raises what the
// handler raised; call it with the GIL once the native work is over.
class SignalCheck {
public:
    bool operator()();
    void raise_pending();

private:
    std::optional<nb::python_error> raised_;
};

// Holds a host lock object (through its acquire() and release()) for the
// lifetime of the guard. release() reports a failing release; the destructor
// releases quietly if the guard is left by an exception.
class LockHold {
public:
    explicit LockHold(nb::handle lock);
    LockHold(const LockHold&) = delete;
    LockHold& operator=(const LockHold&) = delete;
    ~LockHold();
    void release();

private:
    nb::object lock_;
    bool held_ = false;
};

}  // namespace tovira::host
