// Recording one inspection result: the record line and the failure images.
#include <cerrno>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "core/append_file.hpp"
#include "core/file_entry.hpp"
#include "host.hpp"
#include "journal.hpp"

namespace tovira::journal {

namespace {

const char* append_doc =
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
    "is on its way is made again, so the record is not lost; a history file\n"
    "replaced under its lock (as a prune does) gets the record in the new\n"
    "file, whatever other names the old one has. Ctrl-C while\n"
    "waiting for another process's lock on the file raises KeyboardInterrupt\n"
    "at once, with nothing written.";

// Names the write path uses on every call, made once (interned, with the
// GIL held) and kept for the process.
struct Names {
    PyObject* intern(const char* text) {
        PyObject* made = PyUnicode_InternFromString(text);
        if (!made) throw nb::python_error();
        return made;
    }
    PyObject *ts = intern("ts"), *frame_id = intern("frame_id"), *verdict = intern("verdict"),
             *value = intern("value"), *score = intern("score"), *threshold = intern("threshold"),
             *module = intern("module"), *elapsed_ms = intern("elapsed_ms"),
             *details = intern("details"), *items = intern("items"), *overlay = intern("overlay"),
             *inspected_at = intern("inspected_at"), *round = intern("round"),
             *encode = intern("encode"), *dumps = intern("dumps"),
             *json_encoder = intern("JSONEncoder");
    PyObject* two = PyLong_FromLong(2);
};

const Names& names() {
    static const Names made;
    return made;
}

nb::object get(nb::handle obj, PyObject* name) {
    return host::owned(PyObject_GetAttr(obj.ptr(), name));
}

void put(nb::handle dict, PyObject* key, nb::handle value) {
    if (PyDict_SetItem(dict.ptr(), key, value.ptr()) != 0) throw nb::python_error();
}

// A new mapping of every entry of `details.items()` but "overlay", in order.
nb::object details_without_overlay(nb::handle details) {
    const Names& n = names();
    nb::object out = host::owned(PyDict_New());
    nb::object items = host::owned(PyObject_CallMethodNoArgs(details.ptr(), n.items));
    nb::object it = host::owned(PyObject_GetIter(items.ptr()));
    while (PyObject* next = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(next);
        nb::object key, value;
        if (PyTuple_CheckExact(next) && PyTuple_GET_SIZE(next) >= 2) {
            key = nb::borrow(PyTuple_GET_ITEM(next, 0));
            value = nb::borrow(PyTuple_GET_ITEM(next, 1));
        } else {
            key = item[0];
            value = item[1];
        }
        int other = PyObject_RichCompareBool(key.ptr(), n.overlay, Py_NE);
        if (other < 0) throw nb::python_error();
        if (other && PyObject_SetItem(out.ptr(), key.ptr(), value.ptr()) != 0)
            throw nb::python_error();
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return out;
}

// The record's members 1 to 8, read from the result in this order.
nb::dict build_record(nb::handle result) {
    const Names& n = names();
    nb::dict rec;
    put(rec, n.ts, get(result, n.inspected_at));
    put(rec, n.frame_id, get(result, n.frame_id));
    put(rec, n.verdict, get(get(result, n.verdict), n.value));
    put(rec, n.score, get(result, n.score));
    put(rec, n.threshold, get(result, n.threshold));
    put(rec, n.module, get(result, n.module));
    nb::object round = host::global("round");
    nb::object elapsed = get(result, n.elapsed_ms);
    PyObject* args[] = {nullptr, elapsed.ptr(), n.two};
    put(rec, n.elapsed_ms,
        host::owned(PyObject_Vectorcall(round.ptr(), args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                        nullptr)));
    put(rec, n.details, details_without_overlay(get(result, n.details)));
    return rec;
}

// The text form of `value` with every "/", "\" and NUL made "_", so that it
// can stand inside a file name in the logs directory and nowhere else.
nb::object file_name_part(nb::handle value) {
    nb::object out = nb::str(value);
    nb::str underscore("_");
    for (char bad : {'/', '\\', '\0'}) {
        nb::object needle = host::owned(PyUnicode_FromStringAndSize(&bad, 1));
        out = host::owned(PyUnicode_Replace(out.ptr(), needle.ptr(), underscore.ptr(), -1));
    }
    return out;
}

// inspected_at in whole milliseconds, frame id and verdict value joined by "_".
nb::str file_stem(nb::handle result) {
    nb::object millis = host::global("int")(result.attr("inspected_at") * nb::int_(1000));
    nb::object frame = file_name_part(result.attr("frame_id"));
    nb::object verdict = file_name_part(result.attr("verdict").attr("value"));
    return nb::str("{}_{}_{}").format(nb::str(millis), frame, verdict);
}

bool is_failure(nb::handle verdict) {
    nb::object cls = host::global("Verdict");
    return verdict.equal(cls.attr("NG")) || verdict.equal(cls.attr("ERROR"));
}

// Runs `block`, discarding an error of the host's Exception family.
template <typename F>
void guarded(F&& block) {
    try {
        block();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
    } catch (std::exception&) {
        // nanobind's own errors stand for host exceptions of the same family.
    }
}

// Writes `img` as the file `name` of the logs folder; false when nothing
// was written.
bool write_image(nb::handle log_dir, nb::handle name, nb::handle img) {
    nb::object path = log_dir / name;
    nb::object target = nb::str(path);
    // The encoder's binding dies (SIGSEGV) on a text it cannot make UTF-8,
    // such as the lone surrogate of an undecodable file name, where no guard
    // could catch it.
    if (!PyUnicode_AsUTF8AndSize(target.ptr(), nullptr)) {
        PyErr_Clear();
        return false;
    }
    // The name is predictable: a link planted there would have its target
    // overwritten, a FIFO would hold the append until a reader came. Only a
    // new file, or a file of our own from an earlier record, is written.
    EntryKind kind = host::entry_kind(path);
    if (kind != EntryKind::missing && kind != EntryKind::regular_file) return false;
    return host::truthy(host::global("cv2").attr("imwrite")(target, img));
}

void store_ng_image(nb::dict& rec, nb::handle log_dir, nb::handle result, nb::handle image,
                    nb::handle name) {
    guarded([&] {
        nb::object cut = host::global("_crop")(image, result.attr("roi"));
        if (write_image(log_dir, name, cut)) rec["image"] = name;
    });
}

void store_heatmap(nb::dict& rec, nb::handle log_dir, nb::handle overlay, nb::handle name) {
    guarded([&] {
        nb::object base64 = nb::module_::import_("base64");
        nb::object np = host::global("np");
        nb::object raw = base64.attr("b64decode")(overlay);
        nb::object buf = np.attr("frombuffer")(raw, np.attr("uint8"));
        nb::object cv2 = host::global("cv2");
        nb::object heat = cv2.attr("imdecode")(buf, cv2.attr("IMREAD_COLOR"));
        if (!heat.is_none() && write_image(log_dir, name, heat)) rec["heatmap"] = name;
    });
}

// Whether `json` is the host's own module with its own dumps and encoder
// class, so that dumps(rec, ensure_ascii=False) would do nothing but
// JSONEncoder(ensure_ascii=False).encode(rec).
bool dumps_is_hosts_own(nb::handle json) {
    const ModuleState& state = module_state();
    if (!json.is(state.json)) return false;
    const Names& n = names();
    PyObject* dumps = PyObject_GetAttr(json.ptr(), n.dumps);
    PyObject* cls = dumps ? PyObject_GetAttr(json.ptr(), n.json_encoder) : nullptr;
    bool own = dumps == state.dumps.ptr() && cls == state.encoder_class.ptr();
    Py_XDECREF(dumps);
    Py_XDECREF(cls);
    PyErr_Clear();  // a missing name is left for dumps itself to report
    return own;
}

// The record's JSON text, as the module's json.dumps(rec, ensure_ascii=False)
// gives it.
nb::object record_json(nb::handle rec) {
    nb::object json = host::global("json");
    if (dumps_is_hosts_own(json)) {
        ModuleState& state = module_state();
        if (!state.encoder.is_valid()) {
            // The constructor runs host code, so another thread may have made one meanwhile.
            nb::object made = state.encoder_class(nb::arg("ensure_ascii") = false);
            if (!state.encoder.is_valid()) state.encoder = made;
        }
        return host::owned(
            PyObject_CallMethodOneArg(state.encoder.ptr(), names().encode, rec.ptr()));
    }
    return json.attr("dumps")(rec, nb::arg("ensure_ascii") = false);
}

// The record's line in UTF-8, pointing into `text` (kept alive by the caller).
std::string_view utf8_of(nb::handle text) {
    if (!PyUnicode_Check(text.ptr())) {
        PyErr_BadArgument();  // what encoding a non-str to UTF-8 raises
        throw nb::python_error();
    }
    Py_ssize_t size = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!bytes) throw nb::python_error();
    return {bytes, static_cast<std::size_t>(size)};
}

// Appends the record's line to the history file under the journal's lock.
// The record is serialised first, so that the file is opened, written and
// closed with the GIL released once; a record that cannot be serialised
// still opens (and so creates) the file and closes it before its error is
// raised, with an error of the open taking precedence, as if the file had
// been opened first.
void append_record_line(nb::handle self, nb::handle log_dir, nb::handle history, nb::handle rec) {
    host::LockHold hold(self.attr("_lock"));
    host::FsPath fs = host::fs_path(history);
    nb::object text;
    std::string_view line;
    std::optional<nb::python_error> unserialisable;
    try {
        text = record_json(rec);
        line = utf8_of(text);
    } catch (nb::python_error& e) {
        unserialisable.emplace(std::move(e));
    }
    host::SignalCheck signals;
    for (int attempt = 1;; ++attempt) {
        AppendFile file([&signals] { return signals(); });
        int open_err, write_err = 0, close_err = 0;
        bool unlinked = false;
        {
            nb::gil_scoped_release unlocked;
            open_err = file.open(fs.c_str());
            if (!open_err) {
                if (!unserialisable) write_err = file.append_line(line, unlinked);
                close_err = file.close();
            }
        }
        signals.raise_pending();
        // Another process removed the logs folder, or the history file, after
        // the folder was made: make it again and put the line where it is
        // read, rather than fail or write into a file nobody can reach.
        if ((open_err == ENOENT || unlinked) && attempt < max_make_dir_attempts) {
            make_logs_dir(log_dir);
            continue;
        }
        if (open_err == not_a_regular_file) host::raise_not_a_regular_file(fs.name);
        if (open_err) host::raise_errno(open_err, fs.name);
        if (unserialisable) throw std::move(*unserialisable);
        if (write_err || close_err) host::raise_errno(write_err ? write_err : close_err);
        if (unlinked) host::raise_errno(ENOENT, fs.name);
        break;
    }
    hold.release();
}

}  // namespace

static void journal_append(nb::handle self, nb::handle product_id, nb::handle result,
                           nb::handle image) {
    nb::object log_dir = self.attr("_log_dir")(product_id);
    nb::dict rec = build_record(result);
    if (!image.is_none() && is_failure(result.attr("verdict"))) {
        nb::str stem = file_stem(result);
        nb::object ng_name = stem + nb::str(".jpg");
        store_ng_image(rec, log_dir, result, image, ng_name);
        nb::object overlay = result.attr("overlay");
        if (host::truthy(overlay)) {
            nb::object heat_name = stem + nb::str("_heat.jpg");
            store_heatmap(rec, log_dir, overlay, heat_name);
        }
    }
    append_record_line(self, log_dir, log_dir / nb::str(history_file_name), rec);
}

void bind_append(nb::handle cls) {
    nb::cpp_function(
        &journal_append, nb::scope(cls), nb::name("append"), nb::is_method(),
        nb::arg("product_id").none(), nb::arg("result").none(),
        nb::arg("image").none() = nb::none(),
        nb::sig("def append(self, product_id: str, result: tovira.schemas.common.InspectionResult, "
                "image: numpy.ndarray | None = None) -> None"),
        append_doc);
}

}  // namespace tovira::journal
