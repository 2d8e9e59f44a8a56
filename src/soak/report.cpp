/*
 * Turns a soak report into a verdict, a text and a JSON file, reading the report through its host
 * attributes. judge collects the wordings of the conditions a run meets; the caller hands that
 * list to explain and write_json, which take it as the verdict and do not judge again. judge and
 * reason share worded, which reads the module's REASONS when called, so def_reasons must have set
 * that name before a wording is needed. write_json builds its bytes with the host's json and
 * leaves the writing to core::write_file, with the interpreter lock released.
 */
#include "report.hpp"

#include "core/atomic_file.hpp"
#include "host.hpp"
#include "host/host_waits.hpp"

#include <cerrno>
#include <filesystem>
#include <string_view>

namespace soak {

namespace {

using namespace nb::literals;

// For display only: 0.1 becomes 10.0. The limits are compared as raw fractions, so the factor of
// 100 never decides a verdict.
nb::object percent(nb::handle fraction) {
    return fraction * nb::int_(100);
}

// The reasons' wording, by condition, in judge's order; the module's REASONS
// holds these and is read at each use, so the words can change without the
// conditions or their order doing so.
constexpr const char* kConditions[][2] = {
    {"stopped_early", "the run stopped early: {stopped_early}"},
    {"memory_growth", "memory grew {memory_growth_mb:.0f} MB (limit {max_growth_mb:.0f} MB) - "
                      "something is not being released"},
    {"throughput_drop",
     "throughput fell {drop_pct:.0f}% (limit {limit_pct:.0f}%) - it slows down as it runs"},
    {"dropped", "{dropped} frame(s) were dropped - the queue could not keep up"},
    {"error", "{error} part(s) ended as ERROR"},
    {"nothing_inspected", "nothing was inspected at all"},
};

// One condition's reason: the module's wording of it, filled with the figures.
nb::object worded(const char* condition, nb::kwargs figures) {
    // The keys in `figures` must match the placeholders of the wording: a condition missing from
    // REASONS, or a placeholder without a figure, ends in the host's KeyError.
    nb::object wording = global("REASONS")[condition];
    return wording.attr("format")(**figures);
}

// Tests the conditions in the order of kConditions and appends one wording for each that holds, so
// the list's order is fixed. Growth and drop are judged for the whole run, the last three
// conditions from the newest sample alone.
nb::object judge(nb::handle report, nb::handle max_growth_mb, nb::handle max_slowdown) {
    nb::list fails;
    nb::object stopped = report.attr("stopped_early");
    if (truthy(stopped)) {
        nb::kwargs figures;
        figures["stopped_early"] = stopped;
        fails.append(worded("stopped_early", figures));
    }

    nb::object growth = report.attr("memory_growth_mb");
    // Strictly greater: growth equal to the limit still passes.
    if (compare(growth, max_growth_mb, Py_GT)) {
        nb::kwargs figures;
        figures["memory_growth_mb"] = growth;
        figures["max_growth_mb"] = max_growth_mb;
        fails.append(worded("memory_growth", figures));
    }

    nb::object drop = report.attr("throughput_drop");
    // The fractions are compared unrounded while the wording rounds them: a drop of 0.104 against
    // a limit of 0.1 fails and reads "fell 10% (limit 10%)".
    if (compare(drop, max_slowdown, Py_GT)) {
        nb::kwargs figures;
        figures["drop_pct"] = percent(drop);
        figures["limit_pct"] = percent(max_slowdown);
        fails.append(worded("throughput_drop", figures));
    }

    nb::object newest = report.attr("last");
    // Without a last sample there are no counters to judge, so the list holds at most the three
    // reasons above, and "nothing_inspected" is not given.
    if (newest.is_none()) return fails;

    nb::object dropped = newest.attr("dropped");
    if (truthy(dropped)) {
        nb::kwargs figures;
        figures["dropped"] = dropped;
        fails.append(worded("dropped", figures));
    }
    nb::object error = newest.attr("error");
    if (truthy(error)) {
        nb::kwargs figures;
        figures["error"] = error;
        fails.append(worded("error", figures));
    }
    if (compare(newest.attr("total"), nb::int_(0), Py_EQ))
        fails.append(worded("nothing_inspected", nb::kwargs()));
    return fails;
}

// The reason judge would give for one condition, whether or not the run meets it:
// only the figures that condition's wording is filled with are read.
nb::object reason(nb::handle condition, nb::handle report, nb::handle max_growth_mb,
                  nb::handle max_slowdown) {
    // Host equality against each known name, so `condition` may be any object; one that equals
    // none of them reaches the ValueError below.
    auto is = [&](const char* name) { return compare(condition, nb::str(name), Py_EQ); };
    nb::kwargs figures;
    const char* name = nullptr;
    if (is("stopped_early")) {
        name = "stopped_early";
        figures["stopped_early"] = report.attr("stopped_early");
    } else if (is("memory_growth")) {
        name = "memory_growth";
        figures["memory_growth_mb"] = report.attr("memory_growth_mb");
        figures["max_growth_mb"] = max_growth_mb;
    } else if (is("throughput_drop")) {
        name = "throughput_drop";
        figures["drop_pct"] = percent(report.attr("throughput_drop"));
        figures["limit_pct"] = percent(max_slowdown);
    } else if (is("dropped") || is("error")) {
        // One branch serves both, because the condition, the sample's attribute and the wording's
        // placeholder share the same name.
        name = is("dropped") ? "dropped" : "error";
        nb::object newest = report.attr("last");
        // A run without samples counts as 0 here, giving "0 frame(s) were dropped", where judge
        // would leave the reason out.
        figures[name] = newest.is_none() ? nb::object(nb::int_(0))
                                         : nb::object(newest.attr(name));
    } else if (is("nothing_inspected")) {
        name = "nothing_inspected";
    } else {
        // {!r} quotes the value, so an empty or padded string stays visible in the message.
        throw nb::value_error(nb::str("no such condition: {!r}").format(condition).c_str());
    }
    return worded(name, figures);
}

// Collects the lines in a list and joins them at the end, so the text has no trailing line break.
// The verdict comes from `fails` alone; the report supplies only the figures.
nb::object explain(nb::handle report, nb::handle fails) {
    nb::list lines;
    // Host division, which keeps the fraction: 5400 seconds give 1.5 and print as "1.50 h".
    nb::object hours = report.attr("seconds") / nb::int_(3600);
    nb::object samples = report.attr("samples");
    std::size_t count = nb::len(samples);
    lines.append(nb::str("Ran {:.2f} h, {} sample(s).").format(hours, count));

    nb::object newest = report.attr("last");
    if (!newest.is_none()) {
        lines.append(nb::str("  inspected     {} (OK {} / NG {} / ERROR {})")
                         .format(newest.attr("total"), newest.attr("ok"), newest.attr("ng"),
                                 newest.attr("error")));
        lines.append(
            nb::str("  throughput    {:.1f}/min at the end").format(newest.attr("throughput")));
        // The plus sign in the format shows the direction of the change: +12 MB for growth, -3 MB
        // for shrinkage.
        lines.append(nb::str("  memory        {:.0f} MB now, {:+.0f} MB since the start")
                         .format(newest.attr("rss_mb"), report.attr("memory_growth_mb")));
        lines.append(nb::str("  dropped       {}").format(newest.attr("dropped")));
    }
    nb::object drop = report.attr("throughput_drop");
    // Any non-zero drop is shown, even one within the limit, since explain is not told the limit:
    // 0.05 prints as 5%.
    if (truthy(drop)) lines.append(nb::str("  slowdown      {:.0f}%").format(percent(drop)));
    lines.append(nb::str(""));
    if (truthy(fails)) {
        lines.append(nb::str("FAILED"));
        for (nb::handle reason : fails) lines.append(nb::str("  - {}").format(reason));
    } else {
        lines.append(nb::str("PASSED - no growth, no slowdown, nothing dropped."));
    }
    return nb::str("\n").attr("join")(lines);
}

// The file system's name for a path-like object, through the module's os.fspath.
std::filesystem::path native_path(nb::handle out) {
    // Needs the interpreter lock, so write_json calls this before it releases the lock.
    FsPath fs = fs_path(global("os").attr("fspath")(out));
    return std::filesystem::path(std::string(fs.c_str(), fs.size()));
}

// Everything that needs host objects (payload, text, bytes, path) is made first, so an error in
// serializing or encoding is raised before the target file is touched. By then the parent
// directories may already have been created.
nb::object write_json(nb::handle report, nb::handle fails, nb::handle out) {
    nb::object payload = report.attr("as_dict")();
    payload["failures"] = fails;
    payload["passed"] = nb::bool_(!truthy(fails));
    out.attr("parent").attr("mkdir")("parents"_a = true, "exist_ok"_a = true);

    nb::object text_out =
        global("json").attr("dumps")(payload, "indent"_a = 2, "ensure_ascii"_a = false);
    // Text mode: line breaks become the platform's own.
    nb::object linesep = global("os").attr("linesep");
    // Only the line breaks of the indentation are affected: json escapes those inside strings as
    // \n, so no value is changed.
    if (!compare(linesep, nb::str("\n"), Py_EQ)) text_out = text_out.attr("replace")("\n", linesep);
    nb::object data = text_out.attr("encode")("utf-8");
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    // `bytes` points into the buffer of `data` and is not a copy; `data` must stay alive until
    // write_file has returned.
    if (PyBytes_AsStringAndSize(data.ptr(), &bytes, &size) < 0) throw nb::python_error();

    std::filesystem::path target = native_path(out);
    // A FIFO without a reader blocks the open as long as a plain open would;
    // the host's handlers run on each signal, so Ctrl-C (or an alarm the
    // caller set) ends the wait with its own exception.
    SignalCheck signals;
    int err;
    {
        // Lets other host threads run during a slow write or a wait on a FIFO. No host object may
        // be touched in this block; the view stays valid because `data` holds the bytes and they
        // are immutable.
        nb::gil_scoped_release unlocked;
        err = core::write_file(target, std::string_view(bytes, static_cast<std::size_t>(size)),
                               [&] { return signals(); });
    }
    // Comes before the check of `err`, so that an interrupted wait surfaces as the signal
    // handler's own exception and not as an OSError.
    signals.raise_pending();
    if (err != 0) raise_errno(err, out);
    return nb::none();
}

constexpr const char* kJudgeDoc =
    "The reasons a soak run failed, in a fixed order; an empty list means it\n"
    "passed.\n\n"
    "A run fails when it stopped early, when ``memory_growth_mb`` exceeds\n"
    "``max_growth_mb``, when ``throughput_drop`` exceeds ``max_slowdown`` (a\n"
    "fraction: 0.1 is 10 %), and, judged from its last sample, when frames\n"
    "were dropped, parts ended as ERROR or nothing was inspected at all.";

constexpr const char* kReasonDoc =
    "The reason ``judge`` gives for one condition of ``REASONS`` (\"stopped_early\",\n"
    "\"memory_growth\", \"throughput_drop\", \"dropped\", \"error\",\n"
    "\"nothing_inspected\"), filled with the report's figures, whether or not\n"
    "the run meets the condition. ValueError for any other condition.";

constexpr const char* kExplainDoc =
    "A short English diagnosis of the report for a person: duration and\n"
    "sample count, the last sample's counts, throughput, memory and drops,\n"
    "the slowdown when there is one, then FAILED with one line per reason in\n"
    "``fails`` or PASSED when ``fails`` is empty. Lines are joined with \"\\n\".";

constexpr const char* kWriteJsonDoc =
    "Write the report as a JSON file at ``out`` (a pathlib.Path).\n\n"
    "The object holds ``report.as_dict()`` followed by ``failures`` (the list\n"
    "``fails``) and ``passed``. It is indented by 2, keeps non-ASCII\n"
    "characters as they are, is UTF-8 with the platform's line breaks, and\n"
    "replaces any existing file at once: a failed write leaves the old file\n"
    "as it was. Missing parent directories are created.\n\n"
    "A symbolic link at ``out`` is kept and the file it points to is replaced\n"
    "(or created, for a dangling link) in the same way. A FIFO or a device is\n"
    "written in place, as a plain write would; for a FIFO that means waiting\n"
    "for a reader, which a signal such as Ctrl-C interrupts.";

}  // namespace

// judge takes plain handles, so the types in the signature are text for the reader and are not
// checked at the call; a wrong object fails only where judge uses it.
void def_judge(nb::module_& m) {
    m.def("judge", &judge, "report"_a, "max_growth_mb"_a, "max_slowdown"_a,
          nb::sig("def judge(report: SoakReport, max_growth_mb: float, max_slowdown: float) "
                  "-> list[str]"),
          kJudgeDoc);
}

void def_reasons(nb::module_& m) {
    nb::dict reasons;
    // Filled in the order of kConditions, which a host dict keeps, so iterating REASONS gives the
    // conditions in judge's order.
    for (const auto& [condition, wording] : kConditions) reasons[condition] = nb::str(wording);
    m.attr("REASONS") = reasons;
    m.def("reason", &reason, "condition"_a, "report"_a, "max_growth_mb"_a, "max_slowdown"_a,
          nb::sig("def reason(condition: str, report: SoakReport, max_growth_mb: float, "
                  "max_slowdown: float) -> str"),
          kReasonDoc);
}

void def_explain(nb::module_& m) {
    m.def("explain", &explain, "report"_a, "fails"_a,
          nb::sig("def explain(report: SoakReport, fails: list[str]) -> str"), kExplainDoc);
}

void def_write_json(nb::module_& m) {
    m.def("write_json", &write_json, "report"_a, "fails"_a, "out"_a,
          nb::sig("def write_json(report: SoakReport, fails: list[str], out: pathlib.Path) "
                  "-> None"),
          kWriteJsonDoc);
}

}  // namespace soak
