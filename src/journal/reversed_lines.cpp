#include "reversed_lines.hpp"

#include <cerrno>
#include <cstring>
#include <new>
#include <optional>

#include "history_lines.hpp"
#include "host.hpp"
#include "reversed_lines_open.hpp"

namespace tovira::journal {

namespace {

constexpr Py_ssize_t default_block = 65536;

// Iterator over the lines of a file, last first. The file is opened on the
// first request and closed as soon as the iteration ends, fails, is closed
// or the iterator is released. `__next__` is the type's own iternext slot:
// a line of the block in hand costs a search and a copy, no call machinery.
struct ReverseLineIterator {
    ReverseLineIterator(nb::object path, std::size_t block) : path(std::move(path)), block(block) {}

    nb::object path;
    std::size_t block;
    std::optional<ReverseReader> reader;
    bool done = false;
    bool busy = false;  // a block is being read with the GIL released

    void finish() {
        done = true;
        reader.reset();
    }

    void close() {
        if (busy) throw nb::value_error("the line iterator is already running");
        finish();
    }
};

// New reference to the text of `line`, as decode_line() gives it; a line
// that is all ASCII is copied straight into a new ASCII string, the same text.
PyObject* line_text(std::string_view line, bool ascii) {
    if (line.size() < 2 || !ascii)
        return PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), "replace");
    PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(line.size()), 127);
    if (text) std::memcpy(PyUnicode_1BYTE_DATA(text), line.data(), line.size());
    return text;
}

// The rest of a request once the block in hand is used up: opening the file,
// reading blocks with the GIL released, the end of the iteration.
PyObject* next_line_slow(ReverseLineIterator& it) {
    it.busy = true;
    struct Idle {
        bool& flag;
        ~Idle() { flag = false; }
    } idle{it.busy};
    try {
        if (!it.reader) {
            it.reader.emplace(it.block);
            open_reader(*it.reader, it.path);
        }
        std::string_view line;
        if (next_line_bytes(*it.reader, line)) {
            PyObject* text = line_text(line, it.reader->line_is_ascii());
            if (!text) it.finish();
            return text;
        }
        it.finish();
        return nullptr;  // no exception set: StopIteration
    } catch (nb::python_error& e) {
        it.finish();
        e.restore();
    } catch (std::bad_alloc&) {
        it.finish();
        PyErr_NoMemory();
    } catch (...) {
        // Nothing else is thrown here; no C++ exception may leave a type slot.
        it.finish();
        PyErr_SetString(PyExc_SystemError, "unexpected error in the line iterator");
    }
    return nullptr;
}

PyObject* iterator_next(PyObject* self) {
    if (!nb::inst_ready(self)) {
        PyErr_SetString(PyExc_TypeError, "the line iterator was not made by _reversed_lines");
        return nullptr;
    }
    ReverseLineIterator& it = *nb::inst_ptr<ReverseLineIterator>(self);
    if (it.busy) {
        PyErr_SetString(PyExc_ValueError, "the line iterator is already running");
        return nullptr;
    }
    if (it.done) return nullptr;
    std::string_view line;
    if (it.reader && it.reader->next(line) == ReverseReader::Step::line) {
        PyObject* text = line_text(line, it.reader->line_is_ascii());
        if (!text) it.finish();
        return text;
    }
    return next_line_slow(it);
}

PyType_Slot iterator_slots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(iterator_next)},
    {0, nullptr},
};

std::size_t block_size(nb::handle block) {
    nb::object index = host::owned(PyNumber_Index(block.ptr()));
    if (!host::compare(index, nb::int_(0), Py_GT))
        throw nb::value_error("block must be a positive number of bytes");
    // Blocks past what can be addressed only mean "the whole file at once".
    Py_ssize_t size = PyNumber_AsSsize_t(index.ptr(), nullptr);
    if (size == -1 && PyErr_Occurred()) throw nb::python_error();
    return static_cast<std::size_t>(size);
}

}  // namespace

void bind_reversed_lines(nb::module_& m) {
    // No __iter__ or __next__ methods: defining them would replace the slots.
    nb::class_<ReverseLineIterator>(m, "_ReverseLineIterator",
                                    "Lines of a file, last line first (see ``_reversed_lines``).",
                                    nb::type_slots(iterator_slots))
        .def("close", &ReverseLineIterator::close, "Stop early and close the file.");
    bind_lines_through_open(m);

    m.def(
        "_reversed_lines",
        [](nb::object path, nb::handle block) -> nb::object {
            std::size_t size = block_size(block);
            if (opens_itself(path)) return lines_through_open(std::move(path), size);
            return nb::cast(ReverseLineIterator(std::move(path), size));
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
        "file raises ``OSError`` on the first request, and so does a path that is\n"
        "not a regular file (a directory, a FIFO, a socket or a device), without\n"
        "waiting for a writer. A file cut short while it is read (truncated, and\n"
        "perhaps refilled) ends the iteration with the lines handed out so far.\n"
        "A ``block`` of zero or less raises ``ValueError``.\n\n"
        "A path object whose class has its own ``open`` is opened with\n"
        "``path.open(\"rb\")`` and read through the file that returns, with its\n"
        "own errors.");
}

}  // namespace tovira::journal
