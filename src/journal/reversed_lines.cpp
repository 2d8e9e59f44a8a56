#include "reversed_lines.hpp"

#include <optional>

#include "host.hpp"

namespace tovira::journal {

namespace {

constexpr Py_ssize_t default_block = 65536;

// Iterator over the lines of a file, last first. The file is opened on the
// first request and closed as soon as the iteration ends, fails, is closed
// or the iterator is released.
class ReverseLineIterator {
public:
    ReverseLineIterator(nb::object path, std::size_t block) : path_(std::move(path)), block_(block) {}

    nb::object next() {
        if (busy_)
            throw nb::value_error("the line iterator is already running");
        if (done_)
            throw nb::stop_iteration();
        busy_ = true;
        struct Idle {
            bool &flag;
            ~Idle() { flag = false; }
        } idle{busy_};
        try {
            if (!reader_) {
                reader_.emplace(block_);
                open_reader(*reader_, path_);
            }
            std::string_view line;
            if (next_line_bytes(*reader_, line))
                return decode_line(line);
        } catch (...) {
            finish();
            throw;
        }
        finish();
        throw nb::stop_iteration();
    }

    void close() {
        if (busy_)
            throw nb::value_error("the line iterator is already running");
        finish();
    }

private:
    void finish() {
        done_ = true;
        reader_.reset();
    }

    nb::object path_;
    std::size_t block_;
    std::optional<ReverseReader> reader_;
    bool done_ = false;
    bool busy_ = false;
};

std::size_t block_size(nb::handle block) {
    PyObject *index = PyNumber_Index(block.ptr());
    if (!index)
        throw nb::python_error();
    nb::object owned = nb::steal(index);
    int positive = PyObject_RichCompareBool(index, nb::int_(0).ptr(), Py_GT);
    if (positive < 0)
        throw nb::python_error();
    if (!positive)
        throw nb::value_error("block must be a positive number of bytes");
    // Blocks past what can be addressed only mean "the whole file at once".
    Py_ssize_t size = PyNumber_AsSsize_t(index, nullptr);
    if (size == -1 && PyErr_Occurred())
        throw nb::python_error();
    return static_cast<std::size_t>(size);
}

}  // namespace

int open_reader(ReverseReader &reader, nb::handle path, int tolerated) {
    host::FsPath fs = host::fs_path(path);
    int err;
    {
        nb::gil_scoped_release unlocked;
        err = reader.open(fs.c_str());
    }
    if (err && err != tolerated)
        host::raise_errno(err, fs.name);
    return err;
}

bool next_line_bytes(ReverseReader &reader, std::string_view &line) {
    for (;;) {
        switch (reader.next(line)) {
            case ReverseReader::Step::line:
                return true;
            case ReverseReader::Step::end:
                return false;
            case ReverseReader::Step::need_block: {
                int err;
                {
                    nb::gil_scoped_release unlocked;
                    err = reader.read_block();
                }
                if (err)
                    host::raise_errno(err);
                break;
            }
        }
    }
}

nb::object decode_line(std::string_view line) {
    PyObject *text = PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), "replace");
    if (!text)
        throw nb::python_error();
    return nb::steal(text);
}

void bind_reversed_lines(nb::module_ &m) {
    nb::class_<ReverseLineIterator>(m, "_ReverseLineIterator",
                                    "Lines of a file, last line first (see ``_reversed_lines``).")
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", &ReverseLineIterator::next, nb::sig("def __next__(self) -> str"))
        .def("close", &ReverseLineIterator::close, "Stop early and close the file.");

    m.def(
        "_reversed_lines",
        [](nb::object path, nb::handle block) {
            return ReverseLineIterator(std::move(path), block_size(block));
        },
        nb::arg("path").none(), nb::arg("block").none() = default_block,
        nb::sig("def _reversed_lines(path: os.PathLike[str] | str, block: int = 65536) "
                "-> collections.abc.Iterator[str]"),
        "Iterate over the lines of the file at ``path``, last line first.\n\n"
        "The file is read backwards in blocks of ``block`` bytes and opened only\n"
        "when the first line is requested. Each line is stripped of ASCII white\n"
        "space and decoded as UTF-8 (invalid bytes become U+FFFD); blank lines\n"
        "are skipped. The file is closed when the iteration ends, fails or is\n"
        "closed early, or when the iterator is released. A missing or unreadable\n"
        "file raises ``OSError`` on the first request; a ``block`` of zero or\n"
        "less raises ``ValueError``.");
}

}  // namespace tovira::journal
