#include <nanobind/nanobind.h>
namespace nb = nanobind;
NB_MODULE(soak, m) { m.doc() = "placeholder"; }
