/*
 * Exposes to Python a native counter that takes journal bytes in chunks and keeps running totals
 * and latency figures. `feed` passes a chunk to the counter and hands back the lines left for the
 * host's JSON reader; what the host makes of them comes back through `add_record` or
 * `add_damaged`. The other methods read figures through `locked`, which runs a small function on
 * the counter under its mutex. Work on the counter runs with the GIL released, so Python arguments
 * are converted before it and Python results are built after it.
 */
#include "journal_tally.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <mutex>
#include <utility>
#include <string>
#include <vector>

#include "core/journal_tally.hpp"

namespace tovira::journal {

namespace {

// The counter with the lock that lets one thread feed it, the GIL released,
// while another reads its figures.
struct Tally {
    // The mutex member makes a Tally neither copyable nor movable, so it has to be constructed in
    // place, as `nb::init` does.
    Tally(std::uint64_t max_line_bytes, double future_s, double period_s, double max_period_s)
        : core(max_line_bytes, future_s, period_s, max_period_s) {}
    // After construction, touch this only with `lock` held, through `feed` or `locked`. The GIL
    // does not protect it, because both release the GIL first.
    JournalTally core;
    std::mutex lock;
};

nb::list feed(Tally& self, nb::bytes chunk, double now, bool decide) {
    // Plain strings rather than Python objects, since they are filled while the GIL is released.
    std::vector<std::string> for_host;
    {
        // The bytes object is immutable and held by the caller for the call.
        nb::gil_scoped_release unlocked;
        // Taken after the GIL is released, so a thread waiting here does not hold up the rest of
        // the interpreter. Being declared later, it is also unlocked first, so the mutex is never
        // held while waiting to get the GIL back.
        std::lock_guard<std::mutex> held(self.lock);
        self.core.feed(std::string_view(chunk.c_str(), chunk.size()), now, for_host, decide);
    }
    // The GIL is held again and the mutex is free, so another thread can read figures before these
    // lines reach the caller.
    nb::list lines;
    for (const std::string& line : for_host) lines.append(nb::bytes(line.data(), line.size()));
    return lines;
}

// Runs `f` on the counter with the GIL released and the mutex held, in the same order as `feed`.
// `f` must not touch Python objects. The plain `auto` return type drops references, so the caller
// gets a value of its own, finished before the mutex is unlocked, and not a view of data that a
// later `feed` may change.
template <class F>
auto locked(Tally& self, F f) {
    nb::gil_scoped_release unlocked;
    std::lock_guard<std::mutex> held(self.lock);
    return f(self.core);
}

// The floors of ``width`` buckets from bucket ``lo`` on: one more floor than buckets.
nb::list bucket_floors(int lo, std::size_t width) {
    // The loop includes `width` itself to give the last bucket an upper edge: `lo` = -2 and
    // `width` = 3 give the floors of buckets -2, -1, 0 and 1. A width of 0 still gives one floor.
    // The cast keeps the sum signed when `lo` is negative.
    nb::list floors;
    for (std::size_t i = 0; i <= width; ++i)
        floors.append(latency_bucket_floor(lo + static_cast<int>(i)));
    return floors;
}

// Needs the GIL, so it is called on the value `locked` returned and not inside it. `counts[i]`
// belongs between `bucket_floors[i]` and `bucket_floors[i + 1]`. The order of the fields is the
// one the signatures of `latency` and `latency_in` promise.
nb::tuple latency_tuple(const LatencyMinute& merged) {
    nb::list counts;
    for (std::uint32_t c : merged.counts) counts.append(c);
    return nb::make_tuple(merged.n, merged.min, merged.max, merged.at_or_below_zero,
                          bucket_floors(merged.lo, merged.counts.size()), counts);
}

}  // namespace

void bind_journal_tally(nb::module_& m) {
    nb::class_<Tally>(m, "_JournalTally",
                      "Counts journal records as their bytes arrive; see\n"
                      "``tovira.stations.JournalCounter``, which reads the file.")
        .def(nb::init<std::uint64_t, double, double, double>(), nb::arg("max_line_bytes"),
             nb::arg("future_s"), nb::arg("period_s") = 60.0, nb::arg("max_period_s") = 0.0)
        .def("feed", &feed, nb::arg("chunk"), nb::arg("now"), nb::arg("decide") = true,
             nb::sig("def feed(self, chunk: bytes, now: float, decide: bool = True) -> "
                     "list[bytes]"),
             "Take in the next bytes of the journal, read at ``now``; returns the\n"
             "complete lines that only the host's ``json.loads`` can read (with\n"
             "``decide`` false, every line that is not empty).")
        .def("restart", [](Tally& self) { locked(self, [](JournalTally& t) { t.restart(); }); },
             "Forget the line in hand: the journal is read again from its start.")
        .def("add_record",
             [](Tally& self, int verdict, nb::object ts, nb::object elapsed, double now) {
                 // None travels as a false flag beside a placeholder 0.0, so a real time of 0.0
                 // stays distinct from a missing one. With `ts` None and `elapsed_ms` 12.5, the
                 // counter gets false, 0.0, true, 12.5. The casts need the GIL and may throw, so
                 // they come before `locked`; a bad argument then leaves the counter untouched.
                 bool timed = !ts.is_none(), has_elapsed = !elapsed.is_none();
                 double t = timed ? nb::cast<double>(ts) : 0.0;
                 double e = has_elapsed ? nb::cast<double>(elapsed) : 0.0;
                 locked(self, [&](JournalTally& c) {
                     c.add_record(verdict, timed, t, has_elapsed, e, now);
                 });
             },
             nb::arg("verdict"), nb::arg("ts").none(), nb::arg("elapsed_ms").none(), nb::arg("now"),
             nb::sig("def add_record(self, verdict: int, ts: float | None, "
                     "elapsed_ms: float | None, now: float) -> None"),
             "Count a record the host read: verdict 0 (none), 1 (ok), 2 (ng) or 3\n"
             "(error), its finite time and duration or None.")
        .def("add_damaged",
             [](Tally& self) { locked(self, [](JournalTally& t) { t.add_damaged(); }); })
        .def("counts",
             [](Tally& self) {
                 // The six figures are taken under one lock and so belong to the same moment.
                 // Separate calls, such as this one and `minutes`, can have a `feed` between them.
                 TallyCounts c = locked(self, [](JournalTally& t) { return t.counts(); });
                 return nb::make_tuple(c.total, c.ok, c.ng, c.error, c.damaged, c.future_ts);
             },
             nb::sig("def counts(self) -> tuple[int, int, int, int, int, int]"),
             "``(total, ok, ng, error, damaged, future_ts)``.")
        .def_prop_ro("held_bytes",
                     [](Tally& self) {
                         return locked(self, [](JournalTally& t) { return t.held_bytes(); });
                     })
        .def_prop_ro("minutes",
                     [](Tally& self) {
                         return locked(self, [](JournalTally& t) { return t.minutes(); });
                     })
        .def("take_newest_ts",
             [](Tally& self) -> nb::object {
                 // Filled by the counter through the reference; it is used only when `had` is
                 // true, so the initial 0.0 is never reported as a time.
                 double ts = 0.0;
                 bool had = locked(self, [&](JournalTally& t) { return t.take_newest_ts(ts); });
                 return had ? nb::object(nb::float_(ts)) : nb::none();
             },
             nb::sig("def take_newest_ts(self) -> float | None"),
             "The latest \"ts\" of the records counted since the last call.")
        .def("latency",
             [](Tally& self, std::int64_t first, std::int64_t last) {
                 return latency_tuple(
                     locked(self, [&](JournalTally& t) { return t.latency(first, last); }));
             },
             nb::arg("first_minute"), nb::arg("last_minute"),
             nb::sig("def latency(self, first_minute: int, last_minute: int) -> tuple[int, "
                     "float, float, int, list[float], list[int]]"),
             "The inspection times of the records whose \"ts\" falls in the minutes\n"
             "``first_minute`` to ``last_minute`` (``floor(ts / 60)``): ``(n, min, max,\n"
             "at_or_below_zero, bucket_floors, counts)``, the counts of the positive\n"
             "times between consecutive floors.")
        .def_prop_ro("period_s",
                     [](Tally& self) {
                         return locked(self, [](JournalTally& t) { return t.period_s(); });
                     },
                     "The span of \"ts\" each sketch holds, in seconds.")
        .def("timing",
             [](Tally& self) {
                 // Both numbers are read in one locked call, so that no `feed` can slip between
                 // them and make the pair disagree.
                 auto both = locked(self, [](JournalTally& t) {
                     return std::make_pair(t.timed(), t.sketched());
                 });
                 return nb::make_tuple(both.first, both.second);
             },
             nb::sig("def timing(self) -> tuple[int, int]"),
             "``(timed, sketched)``: the records with a usable \"ts\", and those of them\n"
             "whose inspection time went in a sketch.")
        .def("latency_in",
             [](Tally& self, double since, double until) {
                 return latency_tuple(locked(
                     self, [&](JournalTally& t) { return t.latency_between(since, until); }));
             },
             nb::arg("since"), nb::arg("until"),
             nb::sig("def latency_in(self, since: float, until: float) -> tuple[int, float, "
                     "float, int, list[float], list[int]]"),
             "As ``latency``, for the periods the times ``[since, until)`` touch.")
        .def("latency_rows_in",
             [](Tally& self, double since, double until, std::size_t rows) {
                 // These locals are filled under the lock and belong to this call, so they can be
                 // turned into Python objects after it without racing a `feed`.
                 int lo = 0;
                 std::size_t width = 0;
                 std::vector<std::uint32_t> counts;
                 std::vector<std::uint64_t> zero;
                 locked(self, [&](JournalTally& t) {
                     t.latency_rows_between(since, until, rows, lo, width, counts, zero);
                 });
                 nb::list low;
                 for (std::uint64_t z : zero) low.append(z);
                 // One bytes object avoids a Python int for each count, and it copies the buffer,
                 // so the vector may go away. Rows lie end to end, `width` counts each: with a
                 // width of 4 and 3 rows there are 12 counts in 48 bytes, and row 1 starts at byte
                 // 16. As there may be fewer rows than asked for, take their number from the
                 // length of the last list.
                 return nb::make_tuple(
                     bucket_floors(lo, width), nb::bytes(reinterpret_cast<const char*>(counts.data()),
                                       counts.size() * sizeof(std::uint32_t)),
                     low);
             },
             nb::arg("since"), nb::arg("until"), nb::arg("rows"),
             nb::sig("def latency_rows_in(self, since: float, until: float, rows: int) -> "
                     "tuple[list[float], bytes, list[int]]"),
             "The periods the times ``[since, until)`` touch, merged into up to ``rows``\n"
             "consecutive spans on one grid of buckets: ``(bucket_floors, counts,\n"
             "at_or_below_zero)``, ``counts`` the native uint32 counts, row after row, one\n"
             "``at_or_below_zero`` a row.");
}

}  // namespace tovira::journal
