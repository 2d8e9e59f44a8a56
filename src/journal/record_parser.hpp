// The history query's decision for one line: the record it keeps, or
// nothing for a line it skips. Lines are read natively with simdjson when
// the build has it; whatever that reader does not take exactly as the
// host's json.loads would goes to json.loads itself.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <string_view>

#ifdef TOVIRA_HAVE_SIMDJSON
#include "host_json.hpp"
#include "core/json_line.hpp"
#endif

namespace tovira::journal {

namespace nb = nanobind;

// Whether the native reader is compiled in.
#ifdef TOVIRA_HAVE_SIMDJSON
inline constexpr bool fast_json_built = true;
#else
inline constexpr bool fast_json_built = false;
#endif

// The line parsed by the module's `json.loads` (looked up now), the line's
// bytes decoded as UTF-8 with replacement first: the dict, or a null object
// when the reader rejects the line (ValueError, RecursionError) or gives
// something other than a dict. Other errors are raised.
nb::object host_record(std::string_view line);

// The record's "ts", or None when it has none.
nb::object record_time(nb::handle rec);

// Reads the lines of one query. Uses the native reader only while the
// module's `json.loads` is the host's own, so a substitute is always called.
class RecordReader {
public:
    RecordReader();
    RecordReader(const RecordReader&) = delete;
    RecordReader& operator=(const RecordReader&) = delete;
    ~RecordReader();

    bool fast() const { return fast_; }

    // The record of `line`, or a null object when the line is skipped.
    nb::object record(std::string_view line);

#ifdef TOVIRA_HAVE_SIMDJSON
    // The native steps of the query's scan: parser() decides lines without
    // the interpreter and sets the records kept aside; these build them.
    JsonLineParser& parser() {
        return *parser_;
    }

    // Starts a new batch: what parser() set aside before is forgotten.
    void start_batch() {
        parser_->forget_kept();
    }

    // The record set aside under `slot` in this batch.
    nb::object build_kept(std::size_t slot) {
        return build(parser_->kept(slot));
    }

    // The time of `line`, a record the native reader takes, as a host number.
    nb::object host_time_of(std::string_view line);

    // The record of `line`, a record the native reader takes.
    nb::object build_line(std::string_view line);
#endif

private:
#ifdef TOVIRA_HAVE_SIMDJSON
    nb::object build(simdjson::dom::element value);
#endif

    bool fast_ = false;
#ifdef TOVIRA_HAVE_SIMDJSON
    std::unique_ptr<JsonLineParser> parser_;  // only when fast()
    HostJsonBuilder builder_;
#endif
};

// Registers `_parse_record_line` and `_FAST_JSON` on the module.
void bind_record_parser(nb::module_& m);

}  // namespace tovira::journal
