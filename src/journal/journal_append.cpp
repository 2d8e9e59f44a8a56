// Recording one inspection result: the record line and the failure images.
#include <exception>
#include <string>
#include <string_view>

#include "append_file.hpp"
#include "host.hpp"
#include "journal.hpp"

namespace tovira::journal {

namespace {

nb::object host_min(nb::handle a, nb::handle b) {
    return nb::borrow(b < a ? b : a);
}

nb::object host_max(nb::handle a, nb::handle b) {
    return nb::borrow(b > a ? b : a);
}

// host int() of roi.get(key, fallback)
nb::object roi_entry(nb::handle roi, const char *key, nb::handle fallback) {
    return host::global("int")(roi.attr("get")(key, fallback));
}

// The record's members 1 to 8, read from the result in this order.
nb::dict build_record(nb::handle result) {
    nb::dict rec;
    rec["ts"] = result.attr("inspected_at");
    rec["frame_id"] = result.attr("frame_id");
    rec["verdict"] = result.attr("verdict").attr("value");
    rec["score"] = result.attr("score");
    rec["threshold"] = result.attr("threshold");
    rec["module"] = result.attr("module");
    rec["elapsed_ms"] = host::global("round")(result.attr("elapsed_ms"), 2);
    nb::dict details;
    nb::str overlay_key("overlay");
    for (nb::handle item : result.attr("details").attr("items")()) {
        nb::object key = item[0], value = item[1];
        if (key.not_equal(overlay_key))
            details[key] = value;
    }
    rec["details"] = details;
    return rec;
}

// The text form of `value` with every "/", "\" and NUL made "_", so that it
// can stand inside a file name in the logs directory and nowhere else.
nb::object file_name_part(nb::handle value) {
    nb::object out = nb::str(value);
    nb::str underscore("_");
    for (char bad : {'/', '\\', '\0'}) {
        PyObject *needle = PyUnicode_FromStringAndSize(&bad, 1);
        if (!needle)
            throw nb::python_error();
        nb::object owned = nb::steal(needle);
        PyObject *replaced = PyUnicode_Replace(out.ptr(), needle, underscore.ptr(), -1);
        if (!replaced)
            throw nb::python_error();
        out = nb::steal(replaced);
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
void guarded(F &&block) {
    try {
        block();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
    } catch (std::exception &) {
        // nanobind's own errors stand for host exceptions of the same family.
    }
}

bool write_image(nb::handle log_dir, nb::handle name, nb::handle img) {
    nb::object target = nb::str(host::join(log_dir, name));
    return host::truthy(host::global("cv2").attr("imwrite")(target, img));
}

void store_ng_image(nb::dict &rec, nb::handle log_dir, nb::handle result, nb::handle image,
                    nb::handle name) {
    guarded([&] {
        nb::object cut = host::global("_crop")(image, result.attr("roi"));
        if (write_image(log_dir, name, cut))
            rec["image"] = name;
    });
}

void store_heatmap(nb::dict &rec, nb::handle log_dir, nb::handle overlay, nb::handle name) {
    guarded([&] {
        nb::object base64 = nb::module_::import_("base64");
        nb::object np = host::global("np");
        nb::object raw = base64.attr("b64decode")(overlay);
        nb::object buf = np.attr("frombuffer")(raw, np.attr("uint8"));
        nb::object cv2 = host::global("cv2");
        nb::object heat = cv2.attr("imdecode")(buf, cv2.attr("IMREAD_COLOR"));
        if (!heat.is_none() && write_image(log_dir, name, heat))
            rec["heatmap"] = name;
    });
}

// Appends the record's line to the history file under the journal's lock.
void append_record_line(nb::handle self, nb::handle history, nb::handle rec) {
    host::LockHold hold(self.attr("_lock"));
    host::FsPath fs = host::fs_path(history);
    AppendFile file;
    int err;
    {
        nb::gil_scoped_release unlocked;
        err = file.open(fs.c_str());
    }
    if (err)
        host::raise_errno(err, fs.name);
    nb::object text;
    PyObject *encoded = nullptr;
    try {
        nb::object json = host::global("json");
        text = json.attr("dumps")(rec, nb::arg("ensure_ascii") = false);
        encoded = PyUnicode_AsUTF8String(text.ptr());
        if (!encoded)
            throw nb::python_error();
    } catch (...) {
        nb::gil_scoped_release unlocked;
        file.close();
        throw;
    }
    nb::object line = nb::steal(encoded);
    std::string_view bytes(PyBytes_AS_STRING(encoded), PyBytes_GET_SIZE(encoded));
    int close_err;
    {
        nb::gil_scoped_release unlocked;
        err = file.append_line(bytes);
        close_err = file.close();
    }
    if (err || close_err)
        host::raise_errno(err ? err : close_err);
    hold.release();
}

}  // namespace

nb::object crop(nb::handle image, nb::handle roi) {
    if (!host::truthy(roi))
        return nb::borrow(image);
    nb::object hw = image.attr("shape")[nb::slice(nb::none(), nb::int_(2), nb::none())];
    auto [h, w] = host::unpack_pair(hw);
    nb::int_ zero(0), one(1);
    nb::object x = host_max(zero, host_min(roi_entry(roi, "x", zero), w - one));
    nb::object y = host_max(zero, host_min(roi_entry(roi, "y", zero), h - one));
    nb::object cw = host_max(one, host_min(roi_entry(roi, "w", w), w - x));
    nb::object ch = host_max(one, host_min(roi_entry(roi, "h", h), h - y));
    nb::object rows = nb::slice(y, y + ch, nb::none());
    nb::object cols = nb::slice(x, x + cw, nb::none());
    return image[nb::make_tuple(rows, cols)];
}

void journal_append(nb::handle self, nb::handle product_id, nb::handle result, nb::handle image) {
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
    append_record_line(self, host::join(log_dir, nb::str(history_file_name)), rec);
}

}  // namespace tovira::journal
