#include "reversed_lines_open.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "core/reverse_reader.hpp"
#include "history_lines.hpp"
#include "host.hpp"

namespace tovira::journal {

namespace {

// The native reader's steps, with the host file's own seek and read: blocks
// taken from the end, a line handed out only once the line feed in front of
// it (or the start of the file) has been read.
class LinesThroughOpen {
public:
    LinesThroughOpen(nb::object path, std::size_t block)
        : path_(std::move(path)), block_(block == 0 ? 1 : block) {}

    LinesThroughOpen(const LinesThroughOpen&) = delete;
    LinesThroughOpen& operator=(const LinesThroughOpen&) = delete;

    // Called while the instance is released, with the GIL held.
    ~LinesThroughOpen() {
        if (!file_) return;
        try {
            close_file();
        } catch (nb::python_error& e) {
            e.discard_as_unraisable("closing the file of a reverse line iterator");
        }
    }

    nb::object next() {
        if (busy_) throw nb::value_error("the line iterator is already running");
        if (done_) throw nb::stop_iteration();
        busy_ = true;
        struct Idle {
            bool& flag;
            ~Idle() { flag = false; }
        } idle{busy_};
        try {
            if (!started_) start();
            for (;;) {
                if (nb::object text = take_line()) return text;
                if (pos_ == 0) return last_line();
                if (!read_block()) {
                    // The file got shorter since it was opened: what is left
                    // in hand would join bytes from before and after the change.
                    done_ = true;
                    close_file();
                    throw nb::stop_iteration();
                }
            }
        } catch (nb::python_error& e) {
            done_ = true;
            close_after(e);
            throw;
        }
    }

    void close() {
        if (busy_) throw nb::value_error("the line iterator is already running");
        done_ = true;
        close_file();
    }

private:
    void start() {
        started_ = true;
        file_ = path_.attr("open")("rb");
        nb::object end = file_.attr("seek")(0, 2);
        nb::object index = host::owned(PyNumber_Index(end.ptr()));
        pos_ = PyLong_AsUnsignedLongLong(index.ptr());
        if (PyErr_Occurred()) throw nb::python_error();
    }

    // The last complete line in hand that is not blank, or an empty object.
    nb::object take_line() {
        std::string_view held = in_hand();
        for (;;) {
            std::size_t cut = held.substr(0, held.size() - clean_).rfind('\n');
            if (cut == std::string_view::npos) {
                clean_ = held.size();
                return nb::object();
            }
            std::string_view piece = strip_ascii_space(held.substr(cut + 1));
            held = held.substr(0, cut);
            end_ = start_ + cut;
            clean_ = 0;
            if (!piece.empty()) return decode_line(piece);
        }
    }

    // The first line of the file, once everything in front of it is read.
    nb::object last_line() {
        std::string_view piece = strip_ascii_space(in_hand());
        nb::object text = piece.empty() ? nb::object() : decode_line(piece);
        done_ = true;
        close_file();
        if (!text) throw nb::stop_iteration();
        return text;
    }

    std::string_view in_hand() const {
        return buf_ ? std::string_view(buf_.get() + start_, end_ - start_) : std::string_view();
    }

    // Reads the block in front of everything read so far. False when the
    // file ends before the block does.
    bool read_block() {
        std::size_t step = static_cast<std::size_t>(std::min<unsigned long long>(block_, pos_));
        pos_ -= step;
        file_.attr("seek")(pos_);
        make_room(step);
        char* dst = buf_.get() + start_ - step;
        std::size_t got = 0;
        while (got < step) {
            nb::object data = file_.attr("read")(step - got);
            Py_buffer view;
            if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) < 0) throw nb::python_error();
            std::size_t n = std::min(static_cast<std::size_t>(view.len), step - got);
            if (n > 0) std::memcpy(dst + got, view.buf, n);
            PyBuffer_Release(&view);
            if (n == 0) return false;
            got += n;
        }
        start_ -= step;
        return true;
    }

    // Room for `step` more bytes in front of those in hand; doubling keeps a
    // line longer than many blocks from being copied once per block.
    void make_room(std::size_t step) {
        if (start_ >= step) return;
        std::size_t held = end_ - start_;
        std::size_t cap = std::max(cap_ * 2, held + step);
        std::unique_ptr<char[]> grown(new char[cap]);
        if (held > 0) std::memcpy(grown.get() + cap - held, buf_.get() + start_, held);
        buf_ = std::move(grown);
        cap_ = cap;
        start_ = cap - held;
        end_ = cap;
    }

    void close_file() {
        if (!file_) return;
        nb::object file = std::move(file_);
        file.attr("close")();
    }

    // As a `with` block would: the file is closed before `e` reaches the
    // consumer, and an error from the close itself wins, with `e` as its context.
    void close_after(nb::python_error& e) {
        try {
            close_file();
        } catch (nb::python_error& closing) {
            PyException_SetContext(closing.value().ptr(), e.value().inc_ref().ptr());
            throw;
        }
    }

    nb::object path_;
    std::size_t block_;
    nb::object file_;
    bool started_ = false;
    bool done_ = false;
    bool busy_ = false;           // inside next(): the file's own code may call back
    unsigned long long pos_ = 0;  // end of the part of the file not read yet
    // Bytes read but not handed out: buf_[start_, end_), at the end of the
    // buffer; the last `clean_` of them are known to hold no line feed.
    std::unique_ptr<char[]> buf_;
    std::size_t cap_ = 0;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    std::size_t clean_ = 0;
};

}  // namespace

bool opens_itself(nb::handle path) {
    nb::object own = nb::getattr(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(path.ptr()))),
                                 "open", nb::none());
    if (own.is_none()) return false;
    nb::object pathlib_open = nb::module_::import_("pathlib").attr("Path").attr("open");
    return !own.is(pathlib_open);
}

nb::object lines_through_open(nb::object path, std::size_t block) {
    return nb::cast(new LinesThroughOpen(std::move(path), block), nb::rv_policy::take_ownership);
}

void bind_lines_through_open(nb::module_& m) {
    nb::class_<LinesThroughOpen>(m, "_OpenedReverseLineIterator",
                                 "Lines of a file opened by its path object, last line first "
                                 "(see ``_reversed_lines``).")
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", &LinesThroughOpen::next)
        .def("close", &LinesThroughOpen::close, "Stop early and close the file.");
}

}  // namespace tovira::journal
