// The history query's scan with lines read natively: runs of lines that the
// query skips or that end it are decided without the interpreter and with
// the GIL released; host objects are built only for the records returned.
#pragma once

#include <nanobind/nanobind.h>

#include "record_parser.hpp"
#include "reverse_reader.hpp"

namespace tovira::journal {

namespace nb = nanobind;

// Runs the scan of `tail` over the open `reader`, appending the records kept
// to `out`. Returns false, having read nothing, when the native reading does
// not apply (no simdjson in the build, a substituted json.loads, a limit that
// is not an int); the caller then runs the scan with the host's reader.
bool scan_natively(ReverseReader &reader, RecordReader &records, nb::list &out, nb::handle limit,
                   nb::handle since, nb::handle until);

}  // namespace tovira::journal
