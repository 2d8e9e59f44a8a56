/*
 * Turns one history line into a Python dict, or a null object when the line is to be skipped. A
 * reader picks its path once, at construction: the native parser's verdict settles a line or
 * passes it on to json.loads, and without that parser record() sends every line there. The parser
 * is leased from a per-thread spare and handed back on destruction.
 */
#include "record_parser.hpp"

#include "host.hpp"
#include "history_lines.hpp"

namespace tovira::journal {

namespace {

// Whether the module's `json.loads` is the host's own. A missing name is
// left for the host's reader to report, when a line is read.
bool loads_is_hosts_own() {
    try {
        return host::global("json").attr("loads").is(module_state().loads);
    } catch (nb::python_error&) {
        // Catching the exception drops the Python error; false sends record() to host_record(),
        // whose own lookup raises it again.
        return false;
    }
}

#ifdef TOVIRA_HAVE_SIMDJSON
// Each thread keeps one parser between queries, with its buffers and spare
// documents, so a short query allocates nothing.
thread_local std::unique_ptr<JsonLineParser> spare_parser;

std::unique_ptr<JsonLineParser> lease_parser() {
    // The move leaves the spare null, so a second reader alive on this thread makes its own
    // parser.
    if (spare_parser) return std::move(spare_parser);
    return std::make_unique<JsonLineParser>();
}
#endif

}  // namespace

nb::object host_record(std::string_view line) {
    nb::object text = decode_line(line);
    nb::object loads = host::global("json").attr("loads");
    PyObject* parsed = PyObject_CallOneArg(loads.ptr(), text.ptr());
    if (!parsed) {
        if (host::clear_if(PyExc_ValueError) || host::clear_if(PyExc_RecursionError))
            return nb::object();
        throw nb::python_error();
    }
    nb::object record = nb::steal(parsed);
    return PyDict_Check(parsed) ? record : nb::object();
}

RecordReader::RecordReader() : fast_(fast_json_built && loads_is_hosts_own()) {
#ifdef TOVIRA_HAVE_SIMDJSON
    if (fast_) parser_ = lease_parser();
#endif
}

RecordReader::~RecordReader() {
#ifdef TOVIRA_HAVE_SIMDJSON
    // When two readers overlap, the first destroyed refills the spare; the other's parser is freed
    // with its reader.
    if (parser_ && !spare_parser) {
        parser_->trim();
        spare_parser = std::move(parser_);
    }
#endif
}

nb::object RecordReader::record(std::string_view line) {
#ifdef TOVIRA_HAVE_SIMDJSON
    if (fast_) {
        switch (parser_->parse(line)) {
            case JsonLineParser::Verdict::object:
                return build(parser_->root());
            case JsonLineParser::Verdict::not_object:
                return nb::object();
            // Leaves only the switch, so host_record() below decides the line.
            case JsonLineParser::Verdict::in_doubt:
                break;
        }
    }
#endif
    return host_record(line);
}

#ifdef TOVIRA_HAVE_SIMDJSON
nb::object RecordReader::build(simdjson::dom::element value) {
    return host::owned(builder_.value(value));
}

nb::object RecordReader::host_time_of(std::string_view line) {
    // The verdict is not checked: the line must already be known to parse as an object, and
    // parser_ is null unless fast().
    parser_->parse(line);
    return host::owned(host_time(parser_->time()));
}

nb::object RecordReader::build_line(std::string_view line) {
    parser_->parse(line);
    return build(parser_->root());
}
#endif

void bind_record_parser(nb::module_& m) {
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

nb::object record_time(nb::handle rec) {
    // A subclass may override get(), so only an exact dict skips that call.
    if (PyDict_CheckExact(rec.ptr())) {
        PyObject* ts = PyDict_GetItemWithError(rec.ptr(), nb::str("ts").ptr());
        // Null means a missing key or a failed lookup; only the error indicator tells them apart.
        if (!ts && PyErr_Occurred()) throw nb::python_error();
        return ts ? nb::borrow(ts) : nb::none();
    }
    return rec.attr("get")("ts");
}

}  // namespace tovira::journal
