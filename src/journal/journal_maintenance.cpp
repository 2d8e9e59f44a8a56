// Looking up stored images and removing a product's history.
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

}  // namespace

void journal_init(nb::handle self, nb::handle root) {
    self.attr("_root") = host::global("Path")(root);
    self.attr("_lock") = host::global("threading").attr("Lock")();
}

nb::object journal_log_dir(nb::handle self, nb::handle product_id) {
    nb::object dir = logs_dir_of(self, product_id);
    dir.attr("mkdir")(nb::arg("parents") = true, nb::arg("exist_ok") = true);
    return dir;
}

nb::object journal_image_path(nb::handle self, nb::handle product_id, nb::handle filename) {
    nb::object safe = host::global("Path")(filename).attr("name");
    if (!host::truthy(safe) || safe.equal(nb::str("..")))
        return nb::none();
    nb::object p = host::join(self.attr("_log_dir")(product_id), safe);
    return exists(p) ? p : nb::none();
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
    if (exists(dir)) {
        for (nb::handle p : dir.attr("glob")("*.jpg"))
            removed += unlink_quietly(p) ? 1 : 0;
        nb::object history = host::join(dir, nb::str(history_file_name));
        if (exists(history))
            unlink_quietly(history);
    }
    hold.release();
    return nb::int_(removed);
}

}  // namespace tovira::journal
