// The history query: the newest records of a product, within a time window.
#include <cerrno>
#include <string_view>

#include "host.hpp"
#include "journal.hpp"
#include "reverse_reader.hpp"
#include "reversed_lines.hpp"
#include "fast_query.hpp"
#include "record_parser.hpp"

namespace tovira::journal {

namespace {

constexpr std::size_t query_block = 65536;

bool compare(nb::handle a, nb::handle b, int op) {
    int v = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (v < 0)
        throw nb::python_error();
    return v != 0;
}

bool is_number(nb::handle value) {
    return PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr());
}

// Whether `limit` asks for no records at all. A limit that cannot be compared
// is left for the scan, which raises where the limit is first needed.
bool wants_nothing(nb::handle limit) {
    int v = PyObject_RichCompareBool(limit.ptr(), nb::int_(0).ptr(), Py_LE);
    if (v < 0) {
        if (host::clear_if(PyExc_TypeError))
            return false;
        throw nb::python_error();
    }
    return v != 0;
}

void scan(nb::handle path, nb::list &out, nb::handle limit, nb::handle since, nb::handle until) {
    ReverseReader reader(query_block);
    // A file removed since the existence check counts as missing. The history
    // file is the journal's own: a link planted in its place is not followed.
    if (open_reader(reader, path, ENOENT, false) == ENOENT)
        return;
    RecordReader records;
    if (scan_natively(reader, records, out, limit, since, until))
        return;
    std::string_view line;
    while (next_line_bytes(reader, line)) {
        nb::object rec = records.record(line);
        if (!rec)
            continue;
        nb::object ts = record_time(rec);
        bool timed = is_number(ts);
        if (!since.is_none() && timed && compare(ts, since, Py_LT))
            break;  // records are in time order: nothing further back is in the window
        if (!until.is_none() && timed && compare(ts, until, Py_GE))
            continue;
        out.append(rec);
        if (compare(nb::int_(nb::len(out)), limit, Py_GE))
            break;
    }
}

}  // namespace

nb::object journal_tail(nb::handle self, nb::handle product_id, nb::handle limit, nb::handle since,
                        nb::handle until) {
    nb::object path = host::join(self.attr("_log_dir")(product_id), nb::str(history_file_name));
    nb::list out;
    if (!host::truthy(path.attr("exists")()) || wants_nothing(limit))
        return out;
    host::LockHold hold(self.attr("_lock"));
    scan(path, out, limit, since, until);  // the file is closed when scan returns
    hold.release();
    return out;
}

}  // namespace tovira::journal
