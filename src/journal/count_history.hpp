// The module's record counter: `_count_history`.
#pragma once

#include <nanobind/nanobind.h>

namespace tovira::journal {

namespace nb = nanobind;

void bind_count_history(nb::module_& m);

}  // namespace tovira::journal
