// rss_bytes: the memory the whole process holds, as the system sees it.
#pragma once

#include <nanobind/nanobind.h>

namespace soak {

namespace nb = nanobind;

// The PROCESS_MEMORY_COUNTERS structure type for the Windows query.
nb::object make_counters_type();

// Adds rss_bytes to the module.
void def_rss_bytes(nb::module_& m);

}  // namespace soak
