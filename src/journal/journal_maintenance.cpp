// Looking up stored images and removing a product's history.
#include <cerrno>

#include "core/file_entry.hpp"
#include "host.hpp"
#include "journal.hpp"

namespace tovira::journal {

namespace {

const char* image_path_doc =
    "The stored file ``filename`` of ``product_id``, or None.\n\n"
    "Only the last component of ``filename`` is used, so the lookup stays\n"
    "inside the product's logs directory. Returns None for an empty name,\n"
    "for \"..\", when no such file exists, and when the entry or the logs\n"
    "directory itself is a symbolic link, which could lead out of the data\n"
    "root.";

const char* delete_doc =
    "Remove the logs directory of ``product_id`` with everything in it.\n\n"
    "Returns whether the directory existed (False also for a product id that\n"
    "the paths module rejects). Files that cannot be removed stay silently.\n"
    "The product's own folder is left alone. A logs directory that is a\n"
    "symbolic link is refused with OSError (ELOOP): neither the link nor\n"
    "what it points to is touched.";

const char* clear_logs_doc =
    "Delete the history and the images of ``product_id``; return how many\n"
    "images were deleted.\n\n"
    "Removes every ``*.jpg`` entry of the logs directory that can be removed,\n"
    "then ``results.jsonl``. The directory and other files stay. A missing\n"
    "directory gives 0 and is not created. An entry that is a symbolic link\n"
    "is removed as a link, its target kept. A logs directory that is a\n"
    "symbolic link is refused with OSError (ELOOP), and nothing is removed.";

bool exists(nb::handle path) {
    return host::truthy(path.attr("exists")());
}

// Unlinks `path`; false when that fails with an OSError.
bool unlink_quietly(nb::handle path) {
    try {
        path.attr("unlink")();
        return true;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return false;
    }
}

// A logs folder that is a link leads somewhere else, possibly outside the
// data root: what lies there is not the journal's to remove.
void refuse_linked_logs_dir(nb::handle dir) {
    if (host::entry_kind(dir) == EntryKind::symbolic_link)
        host::raise_errno(ELOOP, host::fs_path(dir).name);
}

}  // namespace

static nb::object journal_image_path(nb::handle self, nb::handle product_id, nb::handle filename) {
    nb::object safe = host::global("Path")(filename).attr("name");
    if (!host::truthy(safe) || safe.equal(nb::str(".."))) return nb::none();
    nb::object dir = self.attr("_log_dir")(product_id);
    nb::object p = dir / safe;
    // The caller serves what it gets: nothing that leads elsewhere through a
    // link, neither the entry nor the logs folder itself.
    EntryKind kind = host::entry_kind(p);
    if (kind == EntryKind::missing || kind == EntryKind::symbolic_link) return nb::none();
    if (host::entry_kind(dir) == EntryKind::symbolic_link) return nb::none();
    return p;
}

static bool journal_delete(nb::handle self, nb::handle product_id) {
    nb::object dir;
    try {
        dir = logs_dir_of(self, product_id);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return false;
    }
    host::LockHold hold(self.attr("_lock"));
    refuse_linked_logs_dir(dir);
    bool existed = exists(dir);
    if (existed) host::global("shutil").attr("rmtree")(dir, nb::arg("ignore_errors") = true);
    hold.release();
    return existed;
}

static nb::object journal_clear_logs(nb::handle self, nb::handle product_id) {
    nb::object dir = logs_dir_of(self, product_id);
    long removed = 0;
    host::LockHold hold(self.attr("_lock"));
    refuse_linked_logs_dir(dir);
    if (exists(dir)) {
        // Unlinking a linked entry removes the link only, never its target.
        try {
            for (nb::handle p : dir.attr("glob")("*.jpg")) removed += unlink_quietly(p) ? 1 : 0;
        } catch (nb::python_error& e) {
            // Another process removed the folder since it was seen: nothing
            // is left to clear, as for a missing folder.
            if (!e.matches(PyExc_FileNotFoundError)) throw;
        }
        nb::object history = dir / nb::str(history_file_name);
        if (host::entry_kind(history) != EntryKind::missing) unlink_quietly(history);
    }
    hold.release();
    return nb::int_(removed);
}

void bind_maintenance(nb::handle cls) {
    nb::cpp_function(
        &journal_image_path, nb::scope(cls), nb::name("image_path"), nb::is_method(),
        nb::arg("product_id").none(), nb::arg("filename").none(),
        nb::sig("def image_path(self, product_id: str, filename: str | os.PathLike[str]) "
                "-> pathlib.Path | None"),
        image_path_doc);
    nb::cpp_function(&journal_delete, nb::scope(cls), nb::name("delete"), nb::is_method(),
                     nb::arg("product_id").none(),
                     nb::sig("def delete(self, product_id: str) -> bool"), delete_doc);
    nb::cpp_function(&journal_clear_logs, nb::scope(cls), nb::name("clear_logs"), nb::is_method(),
                     nb::arg("product_id").none(),
                     nb::sig("def clear_logs(self, product_id: str) -> int"), clear_logs_doc);
}

}  // namespace tovira::journal
