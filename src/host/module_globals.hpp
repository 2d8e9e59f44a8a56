// The namespace of one extension module, whose names (`json`, `time`, `cv2`,
// ...) the module's functions look up at each use, as the functions of a
// Python module look up their globals, so that a name set on the module
// takes effect at once.
#pragma once

#include <nanobind/nanobind.h>

namespace tovira::host {

namespace nb = nanobind;

class ModuleGlobals {
public:
    // Called once while the module loads, with the module's __dict__.
    void bind(nb::handle module_dict);

    // The value the name has right now in the module, else among the
    // builtins; NameError when neither has it.
    nb::object operator[](const char* name) const;

    // The value the name has right now in the module, or an empty object.
    nb::object get_or_empty(const char* name) const;

private:
    nb::object dict_;
};

}  // namespace tovira::host
