// Looking up stored images and removing a product's history.
#include <cerrno>

#include "core/file_entry.hpp"
#include "core/folder_removal.hpp"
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
    "the paths module rejects). The removal is the module's\n"
    "``shutil.rmtree`` with errors ignored: files that cannot be removed stay\n"
    "silently. The product's own folder is left alone. A logs directory that is a\n"
    "symbolic link is refused with OSError (ELOOP): neither the link nor\n"
    "what it points to is touched, also when the directory is swapped for a\n"
    "link while the removal runs.";

const char* clear_logs_doc =
    "Delete the history and the images of ``product_id``; return how many\n"
    "images were deleted.\n\n"
    "Removes every ``*.jpg`` entry of the logs directory that can be removed,\n"
    "then ``results.jsonl``. The directory and other files stay. A missing\n"
    "directory gives 0 and is not created. An entry that is a symbolic link\n"
    "is removed as a link, its target kept. A logs directory that is a\n"
    "symbolic link is refused with OSError (ELOOP), and nothing is removed;\n"
    "one swapped for a link while the removal runs is not followed.";

// A logs folder that is a link leads somewhere else, possibly outside the
// data root: what lies there is not the journal's to remove.
void refuse_linked_logs_dir(nb::handle dir) {
    if (host::entry_kind(dir) == EntryKind::symbolic_link)
        host::raise_errno(ELOOP, host::fs_path(dir).name);
}

// Opens the logs folder `dir` for removing what it holds. The folder is
// looked at once and then only reached through its descriptor: a link put in
// its place afterwards (the folder renamed away) leads the removal nowhere.
// Returns false when there is no logs folder, or something else stands
// there (`other` tells which).
bool open_logs_dir(nb::handle dir, OpenedFolder& folder, bool& other) {
    refuse_linked_logs_dir(dir);
    host::FsPath parent = host::fs_path(dir.attr("parent"));
    host::FsPath name = host::fs_path(dir.attr("name"));
    int err;
    {
        nb::gil_scoped_release unlocked;
        err = open_folder(parent.c_str(), name.c_str(), folder);
    }
    other = err == ENOTDIR;
    if (err == ENOENT || err == ENOTDIR) return false;
    if (err) host::raise_errno(err, host::fs_path(dir).name);
    return true;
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
    if (host::entry_kind(dir) == EntryKind::missing) {
        hold.release();
        return false;
    }
    // The host's removal opens each folder once and works through its
    // descriptor, so a link swapped in meanwhile leads it nowhere; it is
    // looked up on the module each time, as any of the module's names.
    host::global("shutil").attr("rmtree")(dir, nb::arg("ignore_errors") = true);
    hold.release();
    return true;
}

static nb::object journal_clear_logs(nb::handle self, nb::handle product_id) {
    nb::object dir = logs_dir_of(self, product_id);
    long removed = 0;
    host::LockHold hold(self.attr("_lock"));
    OpenedFolder folder;
    bool other = false;
    if (open_logs_dir(dir, folder, other)) {
        int err;
        {
            nb::gil_scoped_release unlocked;
            err = clear_folder(folder, history_file_name, removed);
        }
        if (err) host::raise_errno(err, host::fs_path(dir).name);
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
