/*
 * Exposes the allocator probe to Python as one function: the first call looks up a reader that
 * later calls share, and each call takes new figures through it and returns them as a tuple or
 * None.
 */
#include "heap.hpp"

#include "core/heap_probe.hpp"

namespace soak {

namespace {

nb::object heap_bytes() {
    // Looked up once: which allocator serves malloc is settled when the process starts.
    static const core::HeapReader reader = core::HeapReader::find();
    std::optional<core::HeapFigures> figures;
    {
        // The read takes the allocator's arena locks, so other Python threads may run meanwhile;
        // the tuple and None are built only after this block, once the GIL is held again.
        nb::gil_scoped_release unlocked;
        figures = reader.read();
    }
    // An unusable reader gives None on every later call too, since the lookup is not repeated.
    if (!figures) return nb::none();
    return nb::make_tuple(nb::int_(figures->in_use), nb::int_(figures->free_kept));
}

constexpr const char* kHeapDoc =
    "The C allocator's own figures of this process, in bytes: ``(in_use,\n"
    "free_kept)``, or None where malloc is not glibc's (another allocator\n"
    "replaced it, or the C library is another).\n\n"
    "``in_use`` is what malloc has handed out and not had back (glibc's\n"
    "``mallinfo2``: ``uordblks + hblkhd``); ``free_kept`` is memory freed into\n"
    "the allocator's arenas that it keeps rather than returns to the system\n"
    "(``fordblks``). The resident set less ``free_kept`` is what the program\n"
    "holds, whatever allocated it: Python's own arenas and native libraries'\n"
    "mappings count there, not in ``in_use``.";

}  // namespace

void def_heap_bytes(nb::module_& m) {
    m.def("heap_bytes", &heap_bytes, nb::sig("def heap_bytes() -> tuple[int, int] | None"),
          kHeapDoc);
}

}  // namespace soak
