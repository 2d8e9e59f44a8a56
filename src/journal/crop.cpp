// `_crop`: the part of a frame that an inspection's region covers, as the
// failure image stores it.
#include "host.hpp"
#include "journal.hpp"

namespace tovira::journal {

namespace {

// On a tie the first argument is returned, as with Python's min(): `b` replaces `a` only when it
// is strictly smaller.
nb::object host_min(nb::handle a, nb::handle b) {
    return nb::borrow(b < a ? b : a);
}

nb::object host_max(nb::handle a, nb::handle b) {
    return nb::borrow(b > a ? b : a);
}

// host int() of roi.get(key, fallback)
nb::object roi_entry(nb::handle roi, const char* key, nb::handle fallback) {
    // The fallback serves only an absent key: one present with the value None reaches int() and
    // raises TypeError.
    return host::global("int")(roi.attr("get")(key, fallback));
}

nb::object crop(nb::handle image, nb::handle roi) {
    if (!host::truthy(roi)) return nb::borrow(image);
    // Only the first two sizes are taken, so a colour frame of shape (480, 640, 3) still unpacks
    // as a pair.
    nb::object hw = image.attr("shape")[nb::slice(nb::none(), nb::int_(2), nb::none())];
    auto [h, w] = host::unpack_pair(hw);
    nb::int_ zero(0), one(1);
    // The upper limit is applied first and the lower one last. In a frame 640 wide, x = 700
    // becomes 639 and x = -5 becomes 0.
    nb::object x = host_max(zero, host_min(roi_entry(roi, "x", zero), w - one));
    nb::object y = host_max(zero, host_min(roi_entry(roi, "y", zero), h - one));
    // Needs the corner already clamped: with x = 600 and w = 100 in a width of 640, 40 columns
    // remain, so 40 is taken; w = 0 becomes 1.
    nb::object cw = host_max(one, host_min(roi_entry(roi, "w", w), w - x));
    nb::object ch = host_max(one, host_min(roi_entry(roi, "h", h), h - y));
    nb::object rows = nb::slice(y, y + ch, nb::none());
    nb::object cols = nb::slice(x, x + cw, nb::none());
    return image[nb::make_tuple(rows, cols)];
}

}  // namespace

void bind_crop(nb::module_& m) {
    m.def(
        "_crop", &crop, nb::arg("image").none(), nb::arg("roi").none(),
        nb::sig(
            "def _crop(image: numpy.ndarray, roi: dict[str, typing.Any] | None) -> numpy.ndarray"),
        "The part of ``image`` that ``roi`` covers, held inside the frame.\n\n"
        "``roi`` may give \"x\" and \"y\" (top-left corner, default 0) and \"w\"\n"
        "and \"h\" (size, default the whole frame), each converted with\n"
        "``int()``. The corner is kept inside the frame, the size is at least\n"
        "one pixel and is cut at the right and bottom edges. A falsy ``roi``\n"
        "returns ``image`` itself; otherwise the result is a view of ``image``.");
}

}  // namespace tovira::journal
