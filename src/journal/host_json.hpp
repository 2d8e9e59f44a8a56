// Turns values read by simdjson into the host objects that the host's
// json.loads gives for the same text: dict (members in order, the last of
// duplicate keys winning in the first one's place), list, str, int, float,
// bool and None.
#pragma once

#include <Python.h>
#include <simdjson.h>

#include "json_line.hpp"

namespace tovira::journal {

// New reference to the host object for `value`, or nullptr with the host
// exception set (only on memory exhaustion).
PyObject *host_value(simdjson::dom::element value);

// New reference to the host number for a record's time (int, float or
// bool), or nullptr with the host exception set. The time must have a kind.
PyObject *host_time(const RecordTime &time);

}  // namespace tovira::journal
