// InspectionJournal as a plain host class whose methods are native functions.
#include "host.hpp"
#include "journal.hpp"

namespace tovira::journal {

namespace {

const char *class_doc =
    "The inspection history of the products under one data root.\n\n"
    "``root`` is the data root (a path or a string); each product's history\n"
    "lives in the logs directory that ``tovira.paths.product_logs_dir`` gives\n"
    "for it. One journal may be shared by many threads: its lock serialises\n"
    "writing a record, reading the history and removing files.";

const char *append_doc =
    "Record one inspection result of ``product_id``.\n\n"
    "Appends one JSON line to the product's ``results.jsonl`` (creating the\n"
    "logs directory and the file when missing). For an NG or ERROR result\n"
    "given with its frame ``image``, also stores the frame cut to\n"
    "``result.roi`` as ``<stem>.jpg`` and a decodable Base64 ``result.overlay``\n"
    "as ``<stem>_heat.jpg``; the record names under \"image\" and \"heatmap\"\n"
    "only the files that were written. A record that cannot be written as\n"
    "JSON raises and leaves the history file unchanged.\n\n"
    "An image is not written (and not named) when its path has no UTF-8\n"
    "form, or when something other than a regular file (a symbolic link, a\n"
    "FIFO, a folder) stands at its name. A ``results.jsonl`` that is a\n"
    "symbolic link raises OSError (ELOOP), and one that is no regular file\n"
    "(a FIFO, a socket, a device) raises OSError; neither is written. A logs\n"
    "directory or history file removed by another process while the record\n"
    "is on its way is made again, so the record is not lost. Ctrl-C while\n"
    "waiting for another process's lock on the file raises KeyboardInterrupt\n"
    "at once, with nothing written.";

const char *tail_doc =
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

const char *image_path_doc =
    "The stored file ``filename`` of ``product_id``, or None.\n\n"
    "Only the last component of ``filename`` is used, so the lookup stays\n"
    "inside the product's logs directory. Returns None for an empty name,\n"
    "for \"..\", when no such file exists, and when the entry or the logs\n"
    "directory itself is a symbolic link, which could lead out of the data\n"
    "root.";

const char *delete_doc =
    "Remove the logs directory of ``product_id`` with everything in it.\n\n"
    "Returns whether the directory existed (False also for a product id that\n"
    "the paths module rejects). Files that cannot be removed stay silently.\n"
    "The product's own folder is left alone. A logs directory that is a\n"
    "symbolic link is refused with OSError (ELOOP): neither the link nor\n"
    "what it points to is touched.";

const char *clear_logs_doc =
    "Delete the history and the images of ``product_id``; return how many\n"
    "images were deleted.\n\n"
    "Removes every ``*.jpg`` entry of the logs directory that can be removed,\n"
    "then ``results.jsonl``. The directory and other files stay. A missing\n"
    "directory gives 0 and is not created. An entry that is a symbolic link\n"
    "is removed as a link, its target kept. A logs directory that is a\n"
    "symbolic link is refused with OSError (ELOOP), and nothing is removed.";

const char *log_dir_doc =
    "The logs directory of ``product_id``, created (with its parents) when missing.";

nb::object make_plain_class(nb::module_ &m) {
    nb::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = "InspectionJournal";
    ns["__doc__"] = class_doc;
    nb::handle type_of_classes((PyObject *) &PyType_Type);
    return type_of_classes("InspectionJournal", nb::make_tuple(nb::handle((PyObject *) &PyBaseObject_Type)), ns);
}

}  // namespace

void bind_journal(nb::module_ &m) {
    nb::object cls = make_plain_class(m);
    nb::cpp_function(&journal_init, nb::scope(cls), nb::name("__init__"), nb::is_method(), nb::arg("root").none(),
                     nb::sig("def __init__(self, root: os.PathLike[str] | str) -> None"),
                     "Create a journal for the data root ``root``; nothing is touched on disk.");
    nb::cpp_function(&journal_log_dir, nb::scope(cls), nb::name("_log_dir"), nb::is_method(),
                     nb::arg("product_id").none(),
                     nb::sig("def _log_dir(self, product_id: str) -> pathlib.Path"), log_dir_doc);
    nb::cpp_function(&journal_append, nb::scope(cls), nb::name("append"), nb::is_method(),
                     nb::arg("product_id").none(), nb::arg("result").none(), nb::arg("image").none() = nb::none(),
                     nb::sig("def append(self, product_id: str, result: tovira.schemas.common.InspectionResult, "
                             "image: numpy.ndarray | None = None) -> None"),
                     append_doc);
    nb::cpp_function(&journal_tail, nb::scope(cls), nb::name("tail"), nb::is_method(), nb::arg("product_id").none(),
                     nb::arg("limit").none() = 100, nb::arg("since").none() = nb::none(), nb::arg("until").none() = nb::none(),
                     nb::sig("def tail(self, product_id: str, limit: int = 100, since: float | None = None, "
                             "until: float | None = None) -> list[dict[str, typing.Any]]"),
                     tail_doc);
    nb::cpp_function(&journal_image_path, nb::scope(cls), nb::name("image_path"), nb::is_method(),
                     nb::arg("product_id").none(), nb::arg("filename").none(),
                     nb::sig("def image_path(self, product_id: str, filename: str | os.PathLike[str]) "
                             "-> pathlib.Path | None"),
                     image_path_doc);
    nb::cpp_function(&journal_delete, nb::scope(cls), nb::name("delete"), nb::is_method(),
                     nb::arg("product_id").none(), nb::sig("def delete(self, product_id: str) -> bool"), delete_doc);
    nb::cpp_function(&journal_clear_logs, nb::scope(cls), nb::name("clear_logs"), nb::is_method(),
                     nb::arg("product_id").none(), nb::sig("def clear_logs(self, product_id: str) -> int"),
                     clear_logs_doc);
    m.attr("InspectionJournal") = cls;
}

}  // namespace tovira::journal
