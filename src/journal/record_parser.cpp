#include "record_parser.hpp"

namespace tovira::journal {

namespace {

PyObject *module_namespace = nullptr;  // strong reference, kept for the process
PyObject *host_loads = nullptr;        // json.loads as imported at load time

nb::object module_global(const char *name) {
    PyObject *value = PyDict_GetItemString(module_namespace, name);
    if (!value) {
        PyObject *builtins = PyEval_GetBuiltins();
        value = builtins ? PyDict_GetItemString(builtins, name) : nullptr;
    }
    if (!value) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw nb::python_error();
    }
    return nb::borrow(value);
}

bool loads_is_hosts_own() {
    nb::object loads = module_global("json").attr("loads");
    return loads.ptr() == host_loads;
}

}  // namespace

nb::object host_record(std::string_view line) {
    nb::object text = nb::steal(
        PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), "replace"));
    if (!text)
        throw nb::python_error();
    nb::object loads = module_global("json").attr("loads");
    PyObject *parsed = PyObject_CallOneArg(loads.ptr(), text.ptr());
    if (!parsed) {
        if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_RecursionError)) {
            PyErr_Clear();
            return nb::object();
        }
        throw nb::python_error();
    }
    nb::object record = nb::steal(parsed);
    return PyDict_Check(parsed) ? record : nb::object();
}

RecordReader::RecordReader() : fast_(fast_json_built && loads_is_hosts_own()) {}

nb::object RecordReader::record(std::string_view line) {
#ifdef TOVIRA_HAVE_SIMDJSON
    if (fast_) {
        switch (parser_.parse(line)) {
        case JsonLineParser::Verdict::object:
            return build(parser_.root());
        case JsonLineParser::Verdict::not_object:
            return nb::object();
        case JsonLineParser::Verdict::in_doubt:
            break;
        }
    }
#endif
    return host_record(line);
}

#ifdef TOVIRA_HAVE_SIMDJSON
nb::object RecordReader::build(simdjson::dom::element value) {
    PyObject *made = builder_.value(value);
    if (!made)
        throw nb::python_error();
    return nb::steal(made);
}
#endif

void bind_record_parser(nb::module_ &m) {
    Py_XSETREF(module_namespace, Py_NewRef(m.attr("__dict__").ptr()));
    nb::object loads = nb::module_::import_("json").attr("loads");
    Py_XSETREF(host_loads, Py_NewRef(loads.ptr()));

    m.attr("_FAST_JSON") = nb::bool_(fast_json_built);
    m.def(
        "_parse_record_line",
        [](nb::bytes line) -> nb::object {
            RecordReader reader;
            nb::object record = reader.record(std::string_view(line.c_str(), line.size()));
            return record ? record : nb::none();
        },
        nb::arg("line"),
        "The history query's reading of one line (as the reverse reader hands it\n"
        "out, in bytes): the record dict, or None when the query skips the line.");
}

}  // namespace tovira::journal
