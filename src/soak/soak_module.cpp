// tovira.soak: the long-run soak test harness of the inspection engine.
#include <nanobind/nanobind.h>

#include "heap.hpp"
#include "module_state.hpp"
#include "probe.hpp"
#include "records.hpp"
#include "report.hpp"
#include "runner.hpp"

#include "core/memory_probe.hpp"

namespace nb = nanobind;

namespace {

constexpr const char* kModuleDoc =
    "Soak test harness of the inspection engine.\n\n"
    "``run`` drives an engine for hours, sampling process memory and the\n"
    "engine's counters at a fixed period, and returns a ``SoakReport``;\n"
    "``judge`` gives the reasons the run failed (none means it passed),\n"
    "``explain`` renders a diagnosis text and ``write_json`` a JSON report.\n"
    "The module's ``time``, ``rss_bytes``, ``Sample`` and ``SoakReport`` are\n"
    "looked up at each use, so a substitute clock or probe set on the module\n"
    "takes effect at once.";

// The host modules and data-class functions the harness works through.
void bind_host_names(nb::module_& m) {
    // Bound under their own names, since the native code finds them through the module's globals,
    // as global("json") does, and a substitute set there is then picked up.
    for (const char* name : {"ctypes", "json", "os", "sys", "time"})
        m.attr(name) = nb::module_::import_(name);
    nb::module_ dataclasses = nb::module_::import_("dataclasses");
    for (const char* name : {"asdict", "dataclass", "field"}) m.attr(name) = dataclasses.attr(name);
}

}  // namespace

// Only the pointer is static, so no destructor runs at exit; the first call makes the state, and
// later calls return the same one.
soak::ModuleState& soak::module_state() {
    static ModuleState* state = new ModuleState();
    return *state;
}

NB_MODULE(soak, m) {
    m.doc() = kModuleDoc;
    // Must come first: global() looks names up through this binding, and the steps below depend on
    // it.
    soak::module_state().globals.bind(m.attr("__dict__"));
    bind_host_names(m);
    // The kernel file rss_bytes reads on Linux; None skips it.
    m.attr("_STATM_PATH") = soak::core::kSelfStatm;
    m.attr("_Counters") = soak::make_counters_type();

    soak::def_rss_bytes(m);
    soak::def_heap_bytes(m);
    // Needs `dataclass` from bind_host_names. Sample is made before SoakReport because the
    // report's samples are annotated with this very class.
    nb::object sample = soak::make_sample_class();
    m.attr("Sample") = sample;
    m.attr("SoakReport") = soak::make_report_class(sample);
    // judge and reason read REASONS only when called, so the order of these registrations does not
    // matter to them.
    soak::def_reasons(m);
    soak::def_judge(m);
    soak::def_explain(m);
    soak::def_write_json(m);
    soak::def_run(m);
}
