#include <nanobind/nanobind.h>

#include "record_parser.hpp"

namespace nb = nanobind;

NB_MODULE(inspection_journal, m) {
    m.doc() = "placeholder";
    m.attr("json") = nb::module_::import_("json");
    tovira::journal::bind_record_parser(m);
}
