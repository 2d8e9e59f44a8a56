#include "report.hpp"

#include "core/atomic_file.hpp"
#include "host.hpp"

#include <cerrno>
#include <filesystem>
#include <string_view>

namespace soak {

namespace {

using namespace nb::literals;

nb::object times_100(nb::handle value) {
    return owned(PyNumber_Multiply(value.ptr(), nb::int_(100).ptr()));
}

void append(nb::handle list, nb::handle value) {
    if (PyList_Append(list.ptr(), value.ptr()) < 0) throw nb::python_error();
}

nb::object judge(nb::handle report, nb::handle max_growth_mb, nb::handle max_slowdown) {
    nb::list fails;
    nb::object stopped = report.attr("stopped_early");
    if (truthy(stopped)) append(fails, concat({text("the run stopped early: "), format(stopped)}));

    nb::object growth = report.attr("memory_growth_mb");
    if (compare(growth, max_growth_mb, Py_GT))
        append(fails, concat({text("memory grew "), format(growth, ".0f"), text(" MB (limit "),
                              format(max_growth_mb, ".0f"),
                              text(" MB) - something is not being released")}));

    nb::object drop = report.attr("throughput_drop");
    if (compare(drop, max_slowdown, Py_GT))
        append(fails, concat({text("throughput fell "), format(times_100(drop), ".0f"),
                              text("% (limit "), format(times_100(max_slowdown), ".0f"),
                              text("%) - it slows down as it runs")}));

    nb::object newest = report.attr("last");
    if (newest.is_none()) return fails;

    nb::object dropped = newest.attr("dropped");
    if (truthy(dropped))
        append(fails, concat({format(dropped),
                              text(" frame(s) were dropped - the queue could not keep up")}));
    nb::object error = newest.attr("error");
    if (truthy(error)) append(fails, concat({format(error), text(" part(s) ended as ERROR")}));
    if (compare(newest.attr("total"), nb::int_(0), Py_EQ))
        append(fails, text("nothing was inspected at all"));
    return fails;
}

nb::object explain(nb::handle report, nb::handle fails) {
    nb::list lines;
    nb::object hours =
        owned(PyNumber_TrueDivide(report.attr("seconds").ptr(), nb::int_(3600).ptr()));
    append(lines, concat({text("Ran "), format(hours, ".2f"), text(" h, "),
                          format(length(report.attr("samples"))), text(" sample(s).")}));

    nb::object newest = report.attr("last");
    if (!newest.is_none()) {
        append(lines, concat({text("  inspected     "), format(newest.attr("total")), text(" (OK "),
                              format(newest.attr("ok")), text(" / NG "), format(newest.attr("ng")),
                              text(" / ERROR "), format(newest.attr("error")), text(")")}));
        append(lines, concat({text("  throughput    "), format(newest.attr("throughput"), ".1f"),
                              text("/min at the end")}));
        append(lines, concat({text("  memory        "), format(newest.attr("rss_mb"), ".0f"),
                              text(" MB now, "), format(report.attr("memory_growth_mb"), "+.0f"),
                              text(" MB since the start")}));
        append(lines, concat({text("  dropped       "), format(newest.attr("dropped"))}));
    }
    nb::object drop = report.attr("throughput_drop");
    if (truthy(drop))
        append(lines,
               concat({text("  slowdown      "), format(times_100(drop), ".0f"), text("%")}));
    append(lines, text(""));
    if (truthy(fails)) {
        append(lines, text("FAILED"));
        nb::object iter = owned(PyObject_GetIter(fails.ptr()));
        while (PyObject* reason = PyIter_Next(iter.ptr())) {
            nb::object owned_reason = nb::steal(reason);
            append(lines, concat({text("  - "), format(owned_reason)}));
        }
        if (PyErr_Occurred()) throw nb::python_error();
    } else {
        append(lines, text("PASSED - no growth, no slowdown, nothing dropped."));
    }
    return owned(PyUnicode_Join(text("\n").ptr(), lines.ptr()));
}

// The file system's name for a path-like object.
std::filesystem::path native_path(nb::handle out) {
    nb::object name = global("os").attr("fspath")(out);
    PyObject* raw = nullptr;
    if (!PyUnicode_FSConverter(name.ptr(), &raw)) throw nb::python_error();
    nb::object encoded = nb::steal(raw);
    return std::filesystem::path(
        std::string(PyBytes_AS_STRING(raw), static_cast<std::size_t>(PyBytes_GET_SIZE(raw))));
}

nb::object write_json(nb::handle report, nb::handle fails, nb::handle out) {
    nb::object payload = report.attr("as_dict")();
    payload["failures"] = fails;
    payload["passed"] = nb::bool_(!truthy(fails));
    out.attr("parent").attr("mkdir")("parents"_a = true, "exist_ok"_a = true);

    nb::object text_out =
        global("json").attr("dumps")(payload, "indent"_a = 2, "ensure_ascii"_a = false);
    // Text mode: line breaks become the platform's own.
    nb::object linesep = global("os").attr("linesep");
    if (!compare(linesep, text("\n"), Py_EQ)) text_out = text_out.attr("replace")("\n", linesep);
    nb::object data = text_out.attr("encode")("utf-8");
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(data.ptr(), &bytes, &size) < 0) throw nb::python_error();

    std::filesystem::path target = native_path(out);
    // A FIFO without a reader blocks the open as long as a plain open would;
    // the host's handlers run on each signal, so Ctrl-C (or an alarm the
    // caller set) ends the wait with its own exception.
    core::OnInterrupt run_signal_handlers = [] {
        nb::gil_scoped_acquire locked;
        return PyErr_CheckSignals() == 0;
    };
    int err;
    {
        nb::gil_scoped_release unlocked;
        err = core::write_file(target, std::string_view(bytes, static_cast<std::size_t>(size)),
                               run_signal_handlers);
    }
    if (err == EINTR && PyErr_Occurred()) throw nb::python_error();
    if (err != 0) {
        errno = err;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, out.ptr());
        throw nb::python_error();
    }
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
