/*
 * Turns a finished report into a verdict, a text for a person and a JSON file. judge collects the
 * reasons for failure; explain and write_json receive that list as an argument and decide between
 * passed and failed solely by whether it is empty, so they agree only when given the same list.
 * The report is read through its attributes, derived figures included. write_json does its host
 * work first, gives up the interpreter lock for the file write alone, and raises errors once the
 * lock is back.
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

nb::object percent(nb::handle fraction) {
    return fraction * nb::int_(100);
}

nb::object judge(nb::handle report, nb::handle max_growth_mb, nb::handle max_slowdown) {
    nb::list fails;
    nb::object stopped = report.attr("stopped_early");
    // Tested for truth rather than for None, so an empty reason also counts as a full run.
    if (truthy(stopped)) fails.append(nb::str("the run stopped early: {}").format(stopped));

    nb::object growth = report.attr("memory_growth_mb");
    // Growth equal to the limit passes. The message rounds to whole MB, so 50.4 against a limit of
    // 50 fails and reads "grew 50 MB (limit 50 MB)".
    if (compare(growth, max_growth_mb, Py_GT))
        fails.append(nb::str("memory grew {:.0f} MB (limit {:.0f} MB) - "
                             "something is not being released")
                         .format(growth, max_growth_mb));

    nb::object drop = report.attr("throughput_drop");
    if (compare(drop, max_slowdown, Py_GT)) {
        // Both are fractions and are scaled just for the text: 0.25 against 0.1 reads "fell 25%
        // (limit 10%)".
        nb::object fell = percent(drop), limit = percent(max_slowdown);
        fails.append(nb::str("throughput fell {:.0f}% (limit {:.0f}%) - it slows down as it runs")
                         .format(fell, limit));
    }

    nb::object newest = report.attr("last");
    // The remaining checks read the last sample, so without one the list is complete here.
    if (newest.is_none()) return fails;

    // The engine's counts are running totals, so the last sample speaks for the whole run.
    nb::object dropped = newest.attr("dropped");
    if (truthy(dropped))
        fails.append(
            nb::str("{} frame(s) were dropped - the queue could not keep up").format(dropped));
    nb::object error = newest.attr("error");
    if (truthy(error)) fails.append(nb::str("{} part(s) ended as ERROR").format(error));
    if (compare(newest.attr("total"), nb::int_(0), Py_EQ))
        fails.append(nb::str("nothing was inspected at all"));
    return fails;
}

nb::object explain(nb::handle report, nb::handle fails) {
    nb::list lines;
    // 5400 seconds are shown as 1.50 h.
    nb::object hours = report.attr("seconds") / nb::int_(3600);
    nb::object samples = report.attr("samples");
    std::size_t count = nb::len(samples);
    lines.append(nb::str("Ran {:.2f} h, {} sample(s).").format(hours, count));

    nb::object newest = report.attr("last");
    // A report without samples skips this block and goes straight on to the slowdown and the
    // verdict.
    if (!newest.is_none()) {
        lines.append(nb::str("  inspected     {} (OK {} / NG {} / ERROR {})")
                         .format(newest.attr("total"), newest.attr("ok"), newest.attr("ng"),
                                 newest.attr("error")));
        lines.append(
            nb::str("  throughput    {:.1f}/min at the end").format(newest.attr("throughput")));
        // The plus in the format prints a sign for growth as well, as in "+12 MB" or "-3 MB".
        lines.append(nb::str("  memory        {:.0f} MB now, {:+.0f} MB since the start")
                         .format(newest.attr("rss_mb"), report.attr("memory_growth_mb")));
        lines.append(nb::str("  dropped       {}").format(newest.attr("dropped")));
    }
    nb::object drop = report.attr("throughput_drop");
    // A drop of 0.0 is false and gets no line, while a tiny one such as 0.004 is shown as 0%.
    if (truthy(drop)) lines.append(nb::str("  slowdown      {:.0f}%").format(percent(drop)));
    lines.append(nb::str(""));
    // The verdict rests on the list alone; no limit is checked again here.
    if (truthy(fails)) {
        lines.append(nb::str("FAILED"));
        for (nb::handle reason : fails) lines.append(nb::str("  - {}").format(reason));
    } else {
        lines.append(nb::str("PASSED - no growth, no slowdown, nothing dropped."));
    }
    // Lines are joined, not terminated, so the text ends without a line break.
    return nb::str("\n").attr("join")(lines);
}

// The file system's name for a path-like object, through the module's os.fspath.
std::filesystem::path native_path(nb::handle out) {
    FsPath fs = fs_path(global("os").attr("fspath")(out));
    // The length is passed along and the characters are copied, so the result does not depend on
    // fs, which ends with this function.
    return std::filesystem::path(std::string(fs.c_str(), fs.size()));
}

nb::object write_json(nb::handle report, nb::handle fails, nb::handle out) {
    nb::object payload = report.attr("as_dict")();
    // as_dict made a new dictionary, so these two additions leave the report unchanged and come
    // last in the file.
    payload["failures"] = fails;
    payload["passed"] = nb::bool_(!truthy(fails));
    // The directory has to exist before the write, because the temporary file is created beside
    // the target.
    out.attr("parent").attr("mkdir")("parents"_a = true, "exist_ok"_a = true);

    // The whole text is built before the target is opened, so a value that cannot be serialized
    // leaves an existing file as it was.
    nb::object text_out =
        global("json").attr("dumps")(payload, "indent"_a = 2, "ensure_ascii"_a = false);
    // Text mode: line breaks become the platform's own.
    nb::object linesep = global("os").attr("linesep");
    // Only the breaks between JSON lines are affected: a line break inside a string was already
    // escaped by dumps as a backslash and an n.
    if (!compare(linesep, nb::str("\n"), Py_EQ)) text_out = text_out.attr("replace")("\n", linesep);
    nb::object data = text_out.attr("encode")("utf-8");
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    // The pointer leads into the buffer of data and is not a copy, so data has to stay alive until
    // write_file returns.
    if (PyBytes_AsStringAndSize(data.ptr(), &bytes, &size) < 0) throw nb::python_error();

    std::filesystem::path target = native_path(out);
    // A FIFO without a reader blocks the open as long as a plain open would;
    // the host's handlers run on each signal, so Ctrl-C (or an alarm the
    // caller set) ends the wait with its own exception.
    SignalCheck signals;
    int err;
    {
        // The path and the bytes were extracted above, so other Python threads can run while the
        // write blocks.
        nb::gil_scoped_release unlocked;
        err = core::write_file(target, std::string_view(bytes, static_cast<std::size_t>(size)),
                               [&] { return signals(); });
    }
    // This comes before the errno check: a wait ended by a handler also makes write_file return
    // EINTR, and the handler's own exception has to win over that.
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

// The signature text is what users see and is not enforced: the nb::handle parameters take an
// object of any type, so whatever has the attributes read by judge will do.
void def_judge(nb::module_& m) {
    m.def("judge", &judge, "report"_a, "max_growth_mb"_a, "max_slowdown"_a,
          nb::sig("def judge(report: SoakReport, max_growth_mb: float, max_slowdown: float) "
                  "-> list[str]"),
          kJudgeDoc);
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
