// judge, reason, explain and write_json: the verdict on a soak run and its reports.
#pragma once

#include <nanobind/nanobind.h>

namespace soak {

namespace nb = nanobind;

void def_judge(nb::module_& m);
// REASONS, the wording of judge's reasons by condition, and reason, one of them filled in.
void def_reasons(nb::module_& m);
void def_explain(nb::module_& m);
void def_write_json(nb::module_& m);

}  // namespace soak
