// Everything the module keeps between calls, in one place.
#pragma once

#include <nanobind/nanobind.h>

#include "host/module_globals.hpp"

namespace tovira::journal {

namespace nb = nanobind;

struct ModuleState {
    // The names the module works through (json, cv2, paths, ...).
    tovira::host::ModuleGlobals globals;

    // The host's json module, its dumps, JSONEncoder and loads as they were
    // at load, so that the fast paths can tell when one has been replaced.
    nb::object json, dumps, encoder_class, loads;

    // JSONEncoder(ensure_ascii=False), made on first use. The encoder keeps
    // no state between calls, so one serves every append.
    nb::object encoder;
};

// The module's state. It is made at load and kept for the process, never
// destroyed, so that no reference is released after the interpreter is gone.
ModuleState& module_state();

}  // namespace tovira::journal
