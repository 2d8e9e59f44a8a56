// Everything the module keeps between calls, in one place.
#pragma once

#include "host/module_globals.hpp"

namespace soak {

struct ModuleState {
    // The names the harness works through (time, json, os, rss_bytes,
    // Sample, SoakReport, ...).
    tovira::host::ModuleGlobals globals;
};

// The module's state. It is made at load and kept for the process, never
// destroyed, so that no reference is released after the interpreter is gone.
ModuleState& module_state();

}  // namespace soak
