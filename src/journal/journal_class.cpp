// InspectionJournal as a plain host class whose methods are native functions:
// the class with its constructor and its logs folder. The other methods are
// added by the files that implement them.
#include "core/file_entry.hpp"
#include "host.hpp"
#include "journal.hpp"

namespace tovira::journal {

namespace {

const char* class_doc =
    "The inspection history of the products under one data root.\n\n"
    "``root`` is the data root (a path or a string); each product's history\n"
    "lives in the logs directory that ``tovira.paths.product_logs_dir`` gives\n"
    "for it. One journal may be shared by many threads: its lock serialises\n"
    "writing a record, reading the history and removing files.";

const char* log_dir_doc =
    "The logs directory of ``product_id``, created (with its parents) when missing.";

void journal_init(nb::handle self, nb::handle root) {
    self.attr("_root") = host::global("Path")(root);
    self.attr("_lock") = host::global("threading").attr("Lock")();
}

nb::object journal_log_dir(nb::handle self, nb::handle product_id) {
    nb::object dir = logs_dir_of(self, product_id);
    make_logs_dir(dir);
    return dir;
}

nb::object make_plain_class(nb::module_& m) {
    nb::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = "InspectionJournal";
    ns["__doc__"] = class_doc;
    nb::handle type_of_classes((PyObject*)&PyType_Type);
    return type_of_classes("InspectionJournal",
                           nb::make_tuple(nb::handle((PyObject*)&PyBaseObject_Type)), ns);
}

}  // namespace

nb::object logs_dir_of(nb::handle self, nb::handle product_id) {
    return host::global("paths").attr("product_logs_dir")(product_id, self.attr("_root"));
}

void make_logs_dir(nb::handle dir) {
    for (int attempt = 1;; ++attempt) {
        try {
            dir.attr("mkdir")(nb::arg("parents") = true, nb::arg("exist_ok") = true);
            return;
        } catch (nb::python_error& e) {
            // mkdir looks twice (make, then check what is there); a folder
            // removed by another process in between gives FileExistsError or
            // FileNotFoundError for a folder that simply is not there now.
            bool vanished = e.matches(PyExc_FileExistsError) || e.matches(PyExc_FileNotFoundError);
            if (!vanished || attempt == max_make_dir_attempts) throw;
            EntryKind kind = host::entry_kind(dir);
            if (kind == EntryKind::directory) return;
            if (kind != EntryKind::missing) throw;
        }
    }
}

nb::object bind_journal_class(nb::module_& m) {
    nb::object cls = make_plain_class(m);
    nb::cpp_function(&journal_init, nb::scope(cls), nb::name("__init__"), nb::is_method(),
                     nb::arg("root").none(),
                     nb::sig("def __init__(self, root: os.PathLike[str] | str) -> None"),
                     "Create a journal for the data root ``root``; nothing is touched on disk.");
    nb::cpp_function(&journal_log_dir, nb::scope(cls), nb::name("_log_dir"), nb::is_method(),
                     nb::arg("product_id").none(),
                     nb::sig("def _log_dir(self, product_id: str) -> pathlib.Path"), log_dir_doc);
    m.attr("InspectionJournal") = cls;
    return cls;
}

}  // namespace tovira::journal
