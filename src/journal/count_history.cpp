/*
 * Counts the records of one history file and hands the figures to Python as a tuple. The count
 * runs on a C path and a plain struct with the GIL released; its error code becomes an exception
 * only once the GIL is held again.
 */
#include "count_history.hpp"

#include <cerrno>

#include "host.hpp"
#include "core/record_count.hpp"

namespace tovira::journal {

namespace {

nb::tuple count_history_file(nb::handle path) {
    host::FsPath fs = host::fs_path(path);
    HistoryCount count;
    int err;
    {
        nb::gil_scoped_release unlocked;
        err = count_history(fs.c_str(), count);
    }
    // Tested ahead of the errno case because the errno and the message are given by hand here:
    // EINVAL, the text and the file name become the three arguments of OSError.
    if (err == not_regular_file) {
        PyErr_SetObject(PyExc_OSError, nb::make_tuple(EINVAL, "not a regular file", fs.name).ptr());
        throw nb::python_error();
    }
    if (err) host::raise_errno(err, fs.name);
    nb::list in_doubt;
    for (const LineSpan& span : count.in_doubt)
        in_doubt.append(nb::make_tuple(span.offset, span.length));
    // The length, not the offset, marks an absent span, since offset 0 is where the file's first
    // line starts: (0, 57) is a real span, while length 0 becomes None.
    auto span = [](const LineSpan& s) -> nb::object {
        if (s.length == 0) return nb::none();
        return nb::make_tuple(s.offset, s.length);
    };
    return nb::make_tuple(count.records, count.ng, count.error, span(count.first_timed),
                          span(count.last_timed), in_doubt, count.bytes);
}

}  // namespace

void bind_count_history(nb::module_& m) {
    m.def("_count_history", &count_history_file, nb::arg("path"),
          nb::sig("def _count_history(path: os.PathLike[str] | str) -> tuple[int, int, int, "
                  "tuple[int, int] | None, tuple[int, int] | None, list[tuple[int, int]], int]"),
          "Count the records of the history file at ``path`` in one forward pass.\n\n"
          "Returns ``(records, ng, error, first_timed, last_timed, in_doubt, bytes)``:\n"
          "the lines the history query would keep as records, those whose\n"
          "\"verdict\" is \"NG\" and \"ERROR\", the ``(offset, length)`` of the first\n"
          "and the last of them with a numeric \"ts\" (or None), those of every\n"
          "line whose reading only the host's JSON reader can settle (not counted\n"
          "in the figures; read them with ``_parse_record_line``), and the bytes\n"
          "read. The file is read as far as it reached when opened. A path\n"
          "that is not a regular file raises ``OSError`` without blocking.");
}

}  // namespace tovira::journal
