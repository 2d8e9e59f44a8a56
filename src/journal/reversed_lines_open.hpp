// `_reversed_lines` for a path object that opens itself: a class with its
// own `open` (an archive member, a remote or encrypted store) is read
// through the file object that `open("rb")` returns, so that its seeks,
// reads and errors are the ones the consumer sees.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>

namespace tovira::journal {

namespace nb = nanobind;

// Whether `path`'s class has an `open` of its own rather than pathlib's.
bool opens_itself(nb::handle path);

// An iterator over the lines of `path`, last first, read through
// `path.open("rb")` in blocks of `block` bytes; the file is opened on the
// first request.
nb::object lines_through_open(nb::object path, std::size_t block);

// Registers the iterator's class (not a public name of the module).
void bind_lines_through_open(nb::module_& m);

}  // namespace tovira::journal
