// The history query, `tail`: the newest records of a product, within a time
// window. Lines come from the end of the history file. Where the build reads
// JSON natively, runs of lines that the query skips or that end it are
// decided without the interpreter and with the GIL released, and host objects
// are built only for the records returned; every other line goes through the
// host's reader. Both ways apply the one window rule of core/time_window.hpp.
#include <cerrno>
#include <string_view>

#include "core/reverse_reader.hpp"
#include "core/time_window.hpp"
#include "host.hpp"
#include "journal.hpp"
#include "record_parser.hpp"
#include "history_lines.hpp"

namespace tovira::journal {

namespace {

const char* tail_doc =
    "The newest records of ``product_id``, newest first.\n\n"
    "Returns at most ``limit`` records (none for a ``limit`` of 0 or less)\n"
    "whose \"ts\" lies in the window ``since <= ts < until`` (either bound may\n"
    "be None); records without a numeric \"ts\" are always included. The\n"
    "scan stops at the first record older than ``since``. Damaged lines and\n"
    "lines that are not JSON objects are skipped. A product without history\n"
    "gives an empty list.\n\n"
    "The history file is the journal's own: a ``results.jsonl`` that is a\n"
    "symbolic link is not followed but raises ``OSError`` (ELOOP), as one that\n"
    "is not a regular file (a FIFO, a device) does, without waiting on it.\n"
    "Links higher up the path are followed.";

constexpr std::size_t query_block = 65536;

// The query's `since` and `until` as given, and as the native decision sees
// them.
struct Window {
    nb::handle since, until;  // None when not given
    Bound since_bound, until_bound;
};

Bound bound_of(nb::handle b) {
    Bound out;
    if (b.is_none()) return out;
    out.given = true;
    if (PyFloat_CheckExact(b.ptr())) {
        out.native = true;
        out.value = PyFloat_AS_DOUBLE(b.ptr());
    } else if (PyLong_CheckExact(b.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(b.ptr(), &overflow);
        if (!overflow && v >= -exact_int_bound && v <= exact_int_bound) {
            out.native = true;
            out.value = static_cast<double>(v);
        }
    }
    return out;
}

Window window_of(nb::handle since, nb::handle until) {
    return {since, until, bound_of(since), bound_of(until)};
}

// The window's rule for a record's host time `ts`, by the host's comparison.
Fate host_fate(nb::handle ts, const Window& w) {
    bool timed = PyLong_Check(ts.ptr()) || PyFloat_Check(ts.ptr());
    return window_fate(
        timed, w.since_bound.given, w.until_bound.given,
        [&]() -> std::optional<bool> { return host::compare(ts, w.since, Py_LT); },
        [&]() -> std::optional<bool> { return host::compare(ts, w.until, Py_GE); });
}

// Whether `limit` asks for no records at all. A limit that cannot be compared
// is left for the scan, which raises where the limit is first needed.
bool wants_nothing(nb::handle limit) {
    int v = PyObject_RichCompareBool(limit.ptr(), nb::int_(0).ptr(), Py_LE);
    if (v < 0) {
        if (host::clear_if(PyExc_TypeError)) return false;
        throw nb::python_error();
    }
    return v != 0;
}

// Every line through the host's objects: the scan when the native reading
// does not apply.
void scan_by_host(ReverseReader& reader, RecordReader& records, nb::list& out, nb::handle limit,
                  const Window& window) {
    std::string_view line;
    while (next_line_bytes(reader, line)) {
        nb::object rec = records.record(line);
        if (!rec) continue;
        Fate fate = host_fate(record_time(rec), window);
        if (fate == Fate::stop) break;
        if (fate == Fate::skip) continue;
        out.append(rec);
        if (host::compare(nb::int_(nb::len(out)), limit, Py_GE)) break;
    }
}

#ifdef TOVIRA_HAVE_SIMDJSON

// Holds the host's cyclic garbage collector off while records are built:
// they can hold no cycle, and collections run in the middle of building
// thousands of them cost more than the building itself. Only native code
// runs meanwhile, with the GIL held, so no other code sees the pause.
class GcPause {
public:
    GcPause() : was_enabled_(PyGC_Disable() != 0) {}
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;
    ~GcPause() { end(); }
    void end() {
        if (was_enabled_) PyGC_Enable();
        was_enabled_ = false;
    }

private:
    bool was_enabled_;
};

// Handles the lines of `batch` with the GIL held. Returns true when the scan
// is over (limit reached or a record older than the window).
bool settle(Batch& batch, RecordReader& records, nb::list& out, Py_ssize_t limit,
            const Window& window) {
    GcPause pause;
    for (const Batch::Item& item : batch.items) {
        std::string_view line = batch.line(item);
        nb::object rec;
        Fate fate = Fate::keep;
        if (item.kind != Batch::Kind::keep) pause.end();  // host code may run from here on
        switch (item.kind) {
            case Batch::Kind::keep:
                rec = records.build_kept(item.slot);
                break;
            case Batch::Kind::host_time:
                fate = host_fate(records.host_time_of(line), window);
                if (fate == Fate::keep) rec = records.build_line(line);
                break;
            case Batch::Kind::host_line:
                rec = host_record(line);
                if (!rec) continue;
                fate = host_fate(record_time(rec), window);
                break;
        }
        if (fate == Fate::stop) return true;
        if (fate == Fate::skip) continue;
        out.append(rec);
        if (PyList_GET_SIZE(out.ptr()) >= limit) return true;
    }
    return false;
}

// The scan with lines read natively, in batches: collect() without the GIL,
// settle() with it. Returns false, having read nothing, when the native
// reading does not apply (a substituted json.loads, a limit that is not an
// int).
bool scan_natively(ReverseReader& reader, RecordReader& records, nb::list& out, nb::handle limit,
                   const Window& window) {
    if (!records.fast() || !PyLong_CheckExact(limit.ptr())) return false;
    int overflow = 0;
    long long wanted = PyLong_AsLongLongAndOverflow(limit.ptr(), &overflow);
    if (overflow > 0 || wanted > PY_SSIZE_T_MAX) wanted = PY_SSIZE_T_MAX;
    if (overflow < 0 || wanted <= 0)
        return true;  // nothing is wanted (the caller normally catches this first)
    Py_ssize_t max_records = static_cast<Py_ssize_t>(wanted);

    Batch batch;
    for (;;) {
        batch.clear();
        records.start_batch();
        std::size_t room = static_cast<std::size_t>(max_records - PyList_GET_SIZE(out.ptr()));
        {
            nb::gil_scoped_release unlocked;
            collect(reader, records.parser(), window.since_bound, window.until_bound, room, batch);
        }
        if (settle(batch, records, out, max_records, window)) return true;
        if (batch.error == EINTR)
            run_signal_handlers();  // the interrupted read goes on in the next round
        else if (batch.error)
            host::raise_errno(batch.error);
        if (batch.stop || batch.end) return true;
    }
}

#else  // without simdjson every line goes through the host's reader

bool scan_natively(ReverseReader&, RecordReader&, nb::list&, nb::handle, const Window&) {
    return false;
}

#endif

void scan(nb::handle path, nb::list& out, nb::handle limit, nb::handle since, nb::handle until) {
    ReverseReader reader(query_block);
    // A file removed since the existence check counts as missing. The history
    // file is the journal's own: a link planted in its place is not followed.
    if (open_reader(reader, path, ENOENT, false) == ENOENT) return;
    RecordReader records;
    Window window = window_of(since, until);
    if (!scan_natively(reader, records, out, limit, window))
        scan_by_host(reader, records, out, limit, window);
}

}  // namespace

static nb::object journal_tail(nb::handle self, nb::handle product_id, nb::handle limit,
                               nb::handle since, nb::handle until) {
    nb::object path = self.attr("_log_dir")(product_id) / nb::str(history_file_name);
    nb::list out;
    if (!host::truthy(path.attr("exists")()) || wants_nothing(limit)) return out;
    host::LockHold hold(self.attr("_lock"));
    scan(path, out, limit, since, until);  // the file is closed when scan returns
    hold.release();
    return out;
}

void bind_tail(nb::handle cls) {
    nb::cpp_function(
        &journal_tail, nb::scope(cls), nb::name("tail"), nb::is_method(),
        nb::arg("product_id").none(), nb::arg("limit").none() = 100,
        nb::arg("since").none() = nb::none(), nb::arg("until").none() = nb::none(),
        nb::sig("def tail(self, product_id: str, limit: int = 100, since: float | None = None, "
                "until: float | None = None) -> list[dict[str, typing.Any]]"),
        tail_doc);
}

}  // namespace tovira::journal
