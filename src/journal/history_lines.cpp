/*
 * Joins the errno-based reader to Python's exceptions. Opening and block reading follow one
 * pattern: the system work runs with the GIL released, then with the GIL held an EINTR runs the
 * signal handlers and tries again, while other errors are raised.
 */
#include "history_lines.hpp"

#include <cerrno>

#include "host.hpp"

namespace tovira::journal {

void run_signal_handlers() {
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
}

int open_reader(ReverseReader& reader, nb::handle path, int tolerated, bool follow_links) {
    host::FsPath fs = host::fs_path(path);
    int err;
    for (;;) {
        {
            nb::gil_scoped_release unlocked;
            err = reader.open(fs.c_str(), follow_links);
        }
        if (err != EINTR) break;
        run_signal_handlers();
    }
    // The default `tolerated` of 0 matches no failure, because `err` is nonzero by then.
    if (err && err != tolerated) host::raise_errno(err, fs.name);
    return err;
}

bool next_line_bytes(ReverseReader& reader, std::string_view& line) {
    for (;;) {
        switch (reader.next(line)) {
            case ReverseReader::Step::line:
                return true;
            case ReverseReader::Step::end:
                return false;
            case ReverseReader::Step::need_block: {
                int err;
                {
                    nb::gil_scoped_release unlocked;
                    err = reader.read_block();
                }
                if (err == EINTR)
                    run_signal_handlers();  // then the read goes on where it stopped
                else if (err)
                    host::raise_errno(err);
                // Leaves only the switch, so the loop asks the reader again, after a finished read
                // as after an interrupted one.
                break;
            }
        }
    }
}

nb::object decode_line(std::string_view line) {
    return host::owned(
        PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), "replace"));
}

}  // namespace tovira::journal
