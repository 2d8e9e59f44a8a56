/*
 * Measures process memory by calling into the host through the module's globals, looked up on each
 * call. The platform string picks one of two routes, and both run inside zero_on_error, which
 * turns an ordinary failure into 0. The Windows route fills an instance of the structure type
 * built here, which it finds under the global name _Counters. The other route prefers the statm
 * file on Linux and otherwise asks getrusage.
 */
#include "probe.hpp"

#include "host.hpp"
#include "core/memory_probe.hpp"

#include <filesystem>
#include <optional>

namespace soak {

namespace {

// Runs f; an ordinary error (Exception) gives 0, while KeyboardInterrupt,
// SystemExit and the like go through.
template <typename F>
nb::object zero_on_error(F&& f) {
    try {
        return f();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nb::int_(0);
    }
}

nb::object windows_working_set() {
    nb::object ctypes = global("ctypes");
    nb::object counters = global("_Counters")();
    // The size has to be in the structure before the query is made. With 8-byte size_t it is 2 * 4
    // + 8 * 8 = 72.
    counters.attr("cb") = ctypes.attr("sizeof")(counters);
    nb::object kernel32 = ctypes.attr("WinDLL")("kernel32");
    nb::object current_process = kernel32.attr("GetCurrentProcess");
    // Without a declared result type ctypes assumes a C int, which would cut a 64-bit handle
    // short.
    current_process.attr("restype") = ctypes.attr("c_void_p");
    nb::object handle = current_process();
    nb::object psapi = ctypes.attr("WinDLL")("psapi");
    // The function has no declared argument types, so the handle is wrapped again to be passed at
    // pointer width.
    nb::object ok = psapi.attr("GetProcessMemoryInfo")(
        ctypes.attr("c_void_p")(handle), ctypes.attr("byref")(counters), counters.attr("cb"));
    // A zero result means that the query failed and the counters were not filled in.
    if (!truthy(ok)) return nb::int_(0);
    return builtin("int")(counters.attr("WorkingSetSize"));
}

// Resident set size from the kernel's statm file named by _STATM_PATH;
// empty when that name is unset or the file cannot be read.
std::optional<std::uint64_t> statm_rss() {
    nb::object where = global_or_empty("_STATM_PATH");
    if (!where.is_valid() || where.is_none()) return std::nullopt;
    FsPath fs;
    // A path that cannot be converted counts as no figure here, so that posix_rss still tries
    // getrusage; left to zero_on_error, the error would give 0 at once.
    try {
        fs = fs_path(where);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
    // Declared after the Python objects, so the lock is held again before their references are
    // dropped.
    nb::gil_scoped_release unlocked;
    return core::current_rss_bytes(fs.c_str());
}

nb::object posix_rss(nb::handle platform) {
    bool is_linux = truthy(platform.attr("startswith")("linux"));
    if (is_linux) {
        if (auto bytes = statm_rss()) return owned(PyLong_FromUnsignedLongLong(*bytes));
    }
    nb::object resource = nb::module_::import_("resource");
    nb::object usage = resource.attr("getrusage")(resource.attr("RUSAGE_SELF"));
    nb::object peak = usage.attr("ru_maxrss");
    // Linux reports this peak in KiB: 2048 becomes 2097152 bytes.
    if (is_linux) peak = peak * nb::int_(1024);
    return builtin("int")(peak);
}

nb::object rss_bytes() {
    // This lookup stands outside zero_on_error, so a missing sys or platform raises instead of
    // giving 0.
    nb::object platform = global("sys").attr("platform");
    if (compare(platform, nb::str("win32"), Py_EQ)) return zero_on_error(windows_working_set);
    return zero_on_error([&] { return posix_rss(platform); });
}

constexpr const char* kRssDoc =
    "How much memory the whole process holds, in bytes; 0 when no figure is\n"
    "available.\n\n"
    "On Windows this is the current working set. On Linux it is the current\n"
    "resident set size (resident pages times the page size); only where that\n"
    "cannot be read does it fall back to the peak resident set size that\n"
    "``getrusage`` reports. On other POSIX systems it is ``getrusage``'s\n"
    "``ru_maxrss`` as the system reports it (a peak). A failed measurement\n"
    "gives 0 rather than an error.";

}  // namespace

nb::object make_counters_type() {
    nb::object ctypes = global("ctypes");
    nb::object u32 = ctypes.attr("c_uint32");
    nb::object size = ctypes.attr("c_size_t");
    // Order and widths are the memory layout that the system writes into: two 32-bit fields, then
    // eight of pointer size.
    nb::list fields;
    fields.append(nb::make_tuple("cb", u32));
    fields.append(nb::make_tuple("PageFaultCount", u32));
    for (const char* name : {"PeakWorkingSetSize", "WorkingSetSize", "QuotaPeakPagedPoolUsage",
                             "QuotaPagedPoolUsage", "QuotaPeakNonPagedPoolUsage",
                             "QuotaNonPagedPoolUsage", "PagefileUsage", "PeakPagefileUsage"})
        fields.append(nb::make_tuple(name, size));
    nb::dict ns;
    ns["__module__"] = "tovira.soak";
    ns["__qualname__"] = "_Counters";
    ns["__doc__"] = "The Windows PROCESS_MEMORY_COUNTERS structure.";
    ns["_fields_"] = fields;
    nb::object structure = ctypes.attr("Structure");
    // Calling the metaclass of Structure does what a class statement would. It lays out the fields
    // while creating the class, so _fields_ must already be in the namespace.
    nb::handle meta = (PyObject*)Py_TYPE(structure.ptr());
    return meta("_Counters", nb::make_tuple(structure), ns);
}

void def_rss_bytes(nb::module_& m) {
    m.def("rss_bytes", &rss_bytes, nb::sig("def rss_bytes() -> int"), kRssDoc);
}

}  // namespace soak
