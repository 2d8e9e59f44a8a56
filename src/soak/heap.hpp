// heap_bytes: the C allocator's own figures of this process.
#pragma once

#include <nanobind/nanobind.h>

namespace soak {

namespace nb = nanobind;

// Adds heap_bytes to the module.
void def_heap_bytes(nb::module_& m);

}  // namespace soak
