// Looking up stored images and removing a product's history.
#include <cerrno>

#include "core/file_entry.hpp"
#include "host.hpp"
#include "journal.hpp"

namespace tovira::journal {

namespace {

nb::object logs_dir_of(nb::handle self, nb::handle product_id) {
    return host::global("paths").attr("product_logs_dir")(product_id, self.attr("_root"));
}

bool exists(nb::handle path) { return host::truthy(path.attr("exists")()); }

// Unlinks `path`; false when that fails with an OSError.
bool unlink_quietly(nb::handle path) {
    try {
        path.attr("unlink")();
        return true;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError))
            throw;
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

void make_logs_dir(nb::handle dir) {
    for (int attempt = 1;; ++attempt) {
        try {
            dir.attr("mkdir")(nb::arg("parents") = true, nb::arg("exist_ok") = true);
            return;
        } catch (nb::python_error &e) {
            // mkdir looks twice (make, then check what is there); a folder
            // removed by another process in between gives FileExistsError or
            // FileNotFoundError for a folder that simply is not there now.
            bool vanished = e.matches(PyExc_FileExistsError) || e.matches(PyExc_FileNotFoundError);
            if (!vanished || attempt == max_make_dir_attempts)
                throw;
            EntryKind kind = host::entry_kind(dir);
            if (kind == EntryKind::directory)
                return;
            if (kind != EntryKind::missing)
                throw;
        }
    }
}

void journal_init(nb::handle self, nb::handle root) {
    self.attr("_root") = host::global("Path")(root);
    self.attr("_lock") = host::global("threading").attr("Lock")();
}

nb::object journal_log_dir(nb::handle self, nb::handle product_id) {
    nb::object dir = logs_dir_of(self, product_id);
    make_logs_dir(dir);
    return dir;
}

nb::object journal_image_path(nb::handle self, nb::handle product_id, nb::handle filename) {
    nb::object safe = host::global("Path")(filename).attr("name");
    if (!host::truthy(safe) || safe.equal(nb::str("..")))
        return nb::none();
    nb::object dir = self.attr("_log_dir")(product_id);
    nb::object p = host::join(dir, safe);
    // The caller serves what it gets: nothing that leads elsewhere through a
    // link, neither the entry nor the logs folder itself.
    EntryKind kind = host::entry_kind(p);
    if (kind == EntryKind::missing || kind == EntryKind::symbolic_link)
        return nb::none();
    if (host::entry_kind(dir) == EntryKind::symbolic_link)
        return nb::none();
    return p;
}

bool journal_delete(nb::handle self, nb::handle product_id) {
    nb::object dir;
    try {
        dir = logs_dir_of(self, product_id);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError))
            throw;
        return false;
    }
    host::LockHold hold(self.attr("_lock"));
    refuse_linked_logs_dir(dir);
    bool existed = exists(dir);
    if (existed)
        host::global("shutil").attr("rmtree")(dir, nb::arg("ignore_errors") = true);
    hold.release();
    return existed;
}

nb::object journal_clear_logs(nb::handle self, nb::handle product_id) {
    nb::object dir = logs_dir_of(self, product_id);
    long removed = 0;
    host::LockHold hold(self.attr("_lock"));
    refuse_linked_logs_dir(dir);
    if (exists(dir)) {
        // Unlinking a linked entry removes the link only, never its target.
        try {
            for (nb::handle p : dir.attr("glob")("*.jpg"))
                removed += unlink_quietly(p) ? 1 : 0;
        } catch (nb::python_error &e) {
            // Another process removed the folder since it was seen: nothing
            // is left to clear, as for a missing folder.
            if (!e.matches(PyExc_FileNotFoundError))
                throw;
        }
        nb::object history = host::join(dir, nb::str(history_file_name));
        if (host::entry_kind(history) != EntryKind::missing)
            unlink_quietly(history);
    }
    hold.release();
    return nb::int_(removed);
}

}  // namespace tovira::journal
