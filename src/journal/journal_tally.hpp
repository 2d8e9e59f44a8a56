// The module's counter of a station's newly appended records: `_JournalTally`.
#pragma once

#include <nanobind/nanobind.h>

namespace tovira::journal {

namespace nb = nanobind;

void bind_journal_tally(nb::module_& m);

}  // namespace tovira::journal
