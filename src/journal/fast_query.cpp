#include "fast_query.hpp"

#ifdef TOVIRA_HAVE_SIMDJSON

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "host.hpp"
#include "reversed_lines.hpp"

namespace tovira::journal {

namespace {

// Integers up to 2**53 are doubles exactly, so comparing them as doubles is
// the host's exact comparison of int and float.
constexpr double exact_int_bound = 9007199254740992.0;

// A window bound (`since` or `until`) as the scan compares with it.
struct Bound {
    PyObject *obj = nullptr;  // null when not given
    bool native = false;      // a float, or an int that is a double exactly
    double value = 0.0;
};

Bound bound_of(nb::handle b) {
    Bound out;
    if (b.is_none())
        return out;
    out.obj = b.ptr();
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

std::optional<double> exact_double(const RecordTime &t) {
    switch (t.kind) {
    case RecordTime::Kind::real:
        return t.d;
    case RecordTime::Kind::int64:
    case RecordTime::Kind::boolean:
        if (t.i >= -exact_int_bound && t.i <= exact_int_bound)
            return static_cast<double>(t.i);
        return std::nullopt;
    case RecordTime::Kind::uint64:
        if (t.u <= exact_int_bound)
            return static_cast<double>(t.u);
        return std::nullopt;
    case RecordTime::Kind::none:
        break;
    }
    return std::nullopt;
}

enum class Fate { keep, skip, stop, ask_host };

// What the window does with a record of time `t`, when that can be decided
// without the host. NaN fails both tests, as in the host.
Fate native_fate(const RecordTime &t, const Bound &since, const Bound &until) {
    if (t.kind == RecordTime::Kind::none || (!since.obj && !until.obj))
        return Fate::keep;
    std::optional<double> v = exact_double(t);
    if (!v)
        return Fate::ask_host;
    if (since.obj) {
        if (!since.native)
            return Fate::ask_host;
        if (*v < since.value)
            return Fate::stop;
    }
    if (until.obj) {
        if (!until.native)
            return Fate::ask_host;
        if (*v >= until.value)
            return Fate::skip;
    }
    return Fate::keep;
}

bool host_compare(PyObject *a, PyObject *b, int op) {
    int v = PyObject_RichCompareBool(a, b, op);
    if (v < 0)
        throw nb::python_error();
    return v != 0;
}

// The same decision made by the host's comparison, for a time `ts`.
Fate host_fate(nb::handle ts, const Bound &since, const Bound &until) {
    bool timed = PyLong_Check(ts.ptr()) || PyFloat_Check(ts.ptr());
    if (!timed)
        return Fate::keep;
    if (since.obj && host_compare(ts.ptr(), since.obj, Py_LT))
        return Fate::stop;
    if (until.obj && host_compare(ts.ptr(), until.obj, Py_GE))
        return Fate::skip;
    return Fate::keep;
}

// Lines met in one stretch without the GIL that need the host: records to
// build, lines the host's reader must parse, times the host must compare.
struct Batch {
    enum class Kind { keep, host_line, host_time };
    struct Item {
        Kind kind;
        std::size_t at, size;  // the line in `arena`, for the kinds but keep
        std::size_t slot;      // keep: the parsed line, set aside in the parser
    };

    // A batch stops collecting past these, so the GIL comes back regularly
    // and memory stays bounded for large limits.
    static constexpr std::size_t max_items = 1024;
    static constexpr std::size_t max_bytes = 1 << 20;

    std::string arena;
    std::vector<Item> items;
    std::size_t kept_bytes = 0;
    bool stop = false;  // a record older than the window was met
    bool end = false;   // the first line of the file has been handed out
    int error = 0;      // errno of a failed or interrupted read

    void clear() {
        error = 0;
        if (arena.capacity() > 4 * max_bytes)
            std::string().swap(arena);  // a giant line passed: not kept for the rest of the scan
        else
            arena.clear();
        items.clear();
        kept_bytes = 0;
    }
    void add(Kind kind, std::string_view line) {
        items.push_back({kind, arena.size(), line.size(), 0});
        arena.append(line);
    }
    void add_kept(std::size_t slot, std::size_t line_size) {
        items.push_back({Kind::keep, 0, 0, slot});
        kept_bytes += line_size;
    }
    std::string_view line(const Item &item) const { return {arena.data() + item.at, item.size}; }
    bool full() const { return items.size() >= max_items || kept_bytes >= max_bytes; }
};

// Reads lines until one needs the host (or `room` records are to be kept),
// deciding every other line natively. Runs without the GIL.
void collect(ReverseReader &reader, JsonLineParser &parser, const Bound &since, const Bound &until,
             std::size_t room, Batch &batch) {
    std::string_view line;
    std::size_t kept = 0;
    const bool peek = until.native;
    for (;;) {
        switch (reader.next(line)) {
        case ReverseReader::Step::need_block:
            batch.error = reader.read_block();
            if (batch.error)
                return;
            continue;
        case ReverseReader::Step::end:
            batch.end = true;
            return;
        case ReverseReader::Step::line:
            break;
        }
        // Only a line that opens an object can be a record: the host's reader
        // rejects anything else or gives back something other than a dict.
        // Junk such as a long run of NUL bytes is dropped here unread.
        if (line.front() != '{')
            continue;
        // A line that the window skips whatever it holds needs no checking:
        // were it damaged, the query would skip it all the same.
        if (peek) {
            std::optional<RecordTime> t = parser.peek_time(line);
            if (t && native_fate(*t, since, until) == Fate::skip)
                continue;
        }
        switch (parser.parse(line)) {
        case JsonLineParser::Verdict::not_object:
            continue;
        case JsonLineParser::Verdict::in_doubt:
            batch.add(Batch::Kind::host_line, line);
            return;
        case JsonLineParser::Verdict::object:
            break;
        }
        switch (native_fate(parser.time(), since, until)) {
        case Fate::skip:
            continue;
        case Fate::stop:
            batch.stop = true;
            return;
        case Fate::ask_host:
            batch.add(Batch::Kind::host_time, line);
            return;
        case Fate::keep:
            batch.add_kept(parser.keep(), line.size());
            if (++kept >= room || batch.full())
                return;
            continue;
        }
    }
}

nb::object build_record(RecordReader &records, std::string_view line) {
    records.parser().parse(line);
    return records.build(records.parser().root());
}

// Holds the host's cyclic garbage collector off while records are built:
// they can hold no cycle, and collections run in the middle of building
// thousands of them cost more than the building itself. Only native code
// runs meanwhile, with the GIL held, so no other code sees the pause.
class GcPause {
public:
    GcPause() : was_enabled_(PyGC_Disable() != 0) {}
    GcPause(const GcPause &) = delete;
    GcPause &operator=(const GcPause &) = delete;
    ~GcPause() { end(); }
    void end() {
        if (was_enabled_)
            PyGC_Enable();
        was_enabled_ = false;
    }

private:
    bool was_enabled_;
};

// Handles the lines of `batch` with the GIL held. Returns true when the scan
// is over (limit reached or a record older than the window).
bool settle(Batch &batch, RecordReader &records, nb::list &out, Py_ssize_t limit, const Bound &since,
            const Bound &until) {
    JsonLineParser &parser = records.parser();
    GcPause pause;
    for (const Batch::Item &item : batch.items) {
        std::string_view line = batch.line(item);
        nb::object rec;
        Fate fate = Fate::keep;
        if (item.kind != Batch::Kind::keep)
            pause.end();  // host code may run from here on
        switch (item.kind) {
        case Batch::Kind::keep:
            rec = records.build(parser.kept(item.slot));
            break;
        case Batch::Kind::host_time: {
            parser.parse(line);
            nb::object ts = nb::steal(host_time(parser.time()));
            if (!ts)
                throw nb::python_error();
            fate = host_fate(ts, since, until);
            if (fate == Fate::keep)
                rec = build_record(records, line);
            break;
        }
        case Batch::Kind::host_line:
            rec = host_record(line);
            if (!rec)
                continue;
            fate = host_fate(record_time(rec), since, until);
            break;
        }
        if (fate == Fate::stop)
            return true;
        if (fate == Fate::skip)
            continue;
        out.append(rec);
        if (PyList_GET_SIZE(out.ptr()) >= limit)
            return true;
    }
    return false;
}

}  // namespace

bool scan_natively(ReverseReader &reader, RecordReader &records, nb::list &out, nb::handle limit,
                   nb::handle since, nb::handle until) {
    if (!records.fast() || !PyLong_CheckExact(limit.ptr()))
        return false;
    int overflow = 0;
    long long wanted = PyLong_AsLongLongAndOverflow(limit.ptr(), &overflow);
    if (overflow > 0 || wanted > PY_SSIZE_T_MAX)
        wanted = PY_SSIZE_T_MAX;
    if (overflow < 0 || wanted <= 0)
        return true;  // nothing is wanted (the caller normally catches this first)
    Py_ssize_t max_records = static_cast<Py_ssize_t>(wanted);
    Bound since_b = bound_of(since), until_b = bound_of(until);

    Batch batch;
    for (;;) {
        batch.clear();
        records.parser().forget_kept();
        std::size_t room = static_cast<std::size_t>(max_records - PyList_GET_SIZE(out.ptr()));
        {
            nb::gil_scoped_release unlocked;
            collect(reader, records.parser(), since_b, until_b, room, batch);
        }
        if (settle(batch, records, out, max_records, since_b, until_b))
            return true;
        if (batch.error == EINTR)
            run_signal_handlers();  // the interrupted read goes on in the next round
        else if (batch.error)
            host::raise_errno(batch.error);
        if (batch.stop || batch.end)
            return true;
    }
}

}  // namespace tovira::journal

#else  // without simdjson every line goes through the host's reader

namespace tovira::journal {

bool scan_natively(ReverseReader &, RecordReader &, nb::list &, nb::handle, nb::handle, nb::handle) {
    return false;
}

}  // namespace tovira::journal

#endif
