// tovira.management.inspection_journal: per-product inspection history.
#include <nanobind/nanobind.h>

#include "count_history.hpp"
#include "host.hpp"
#include "journal.hpp"
#include "journal_tally.hpp"
#include "module_state.hpp"
#include "record_parser.hpp"
#include "reversed_lines.hpp"

namespace nb = nanobind;
using namespace tovira::journal;

namespace {

const char* module_doc =
    "Inspection history of every product.\n\n"
    "Each product keeps one JSON Lines file, ``results.jsonl``, in its logs\n"
    "directory, with one record per inspected part; for parts judged NG or\n"
    "ERROR the frame cut to the inspected region and the heat-map overlay are\n"
    "stored beside it as JPEG files. ``InspectionJournal`` appends records,\n"
    "lists recent history newest first, and clears or deletes stored history.";

// The names the module works with, bound at load in this order; each is
// looked up in the module's namespace when used, so it can be replaced.
void import_names(nb::module_& m) {
    m.attr("json") = nb::module_::import_("json");
    m.attr("shutil") = nb::module_::import_("shutil");
    m.attr("threading") = nb::module_::import_("threading");
    m.attr("Path") = nb::module_::import_("pathlib").attr("Path");
    m.attr("Any") = nb::module_::import_("typing").attr("Any");
    m.attr("cv2") = nb::module_::import_("cv2");
    m.attr("np") = nb::module_::import_("numpy");
    nb::module_::import_("tovira.paths");
    m.attr("paths") = nb::module_::import_("tovira").attr("paths");
    nb::object common = nb::module_::import_("tovira.schemas.common");
    m.attr("InspectionResult") = common.attr("InspectionResult");
    m.attr("Verdict") = common.attr("Verdict");
}

// Notes the host's json functions as they are at load, so that the fast
// paths can tell when one has been replaced.
void remember_host_json(ModuleState& state) {
    nb::object json = nb::module_::import_("json");
    state.json = json;
    state.dumps = json.attr("dumps");
    state.encoder_class = json.attr("JSONEncoder");
    state.loads = json.attr("loads");
}

}  // namespace

ModuleState& tovira::journal::module_state() {
    static ModuleState* state = new ModuleState();
    return *state;
}

NB_MODULE(inspection_journal, m) {
    m.doc() = module_doc;
    import_names(m);
    module_state().globals.bind(m.attr("__dict__"));
    remember_host_json(module_state());

    bind_crop(m);
    bind_reversed_lines(m);
    nb::object journal = bind_journal_class(m);
    bind_append(journal);
    bind_tail(journal);
    bind_maintenance(journal);
    bind_record_parser(m);
    bind_count_history(m);
    bind_journal_tally(m);
}
