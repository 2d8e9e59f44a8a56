#include <nanobind/nanobind.h>
namespace nb = nanobind;
NB_MODULE(inspection_journal, m) { m.doc() = "placeholder"; }
