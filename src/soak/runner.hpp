// run: one soak run of an inspection engine.
#pragma once

#include <nanobind/nanobind.h>

namespace soak {

namespace nb = nanobind;

// Adds run to the module.
void def_run(nb::module_& m);

}  // namespace soak
