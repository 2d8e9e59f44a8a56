// The harness's two record types, Sample and SoakReport: host data classes.
#pragma once

#include <nanobind/nanobind.h>

namespace soak {

namespace nb = nanobind;

// Creates the data class Sample (needs `dataclass` bound on the module).
nb::object make_sample_class();

// Creates the data class SoakReport, whose samples are annotated with
// `sample_class` (needs `dataclass` and `field` bound on the module).
nb::object make_report_class(nb::handle sample_class);

}  // namespace soak
