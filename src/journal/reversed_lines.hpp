// The module's reverse line reader: `_reversed_lines` and its iterator.
#pragma once

#include <nanobind/nanobind.h>

namespace tovira::journal {

namespace nb = nanobind;

// Registers `_reversed_lines` and its iterator class.
void bind_reversed_lines(nb::module_& m);

}  // namespace tovira::journal
