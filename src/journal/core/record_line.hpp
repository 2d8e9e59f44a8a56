// Reads one line of a history file the way the history query would keep or
// skip it, without the interpreter: a line is a record exactly when it is a
// JSON object as the host's json.loads reads it. Lines whose reading could
// depend on the host (escaped keys, very long integers, deep nesting) are
// not decided here.
#pragma once

#include <string_view>

namespace tovira::journal {

enum class LineKind {
    record,    // a JSON object: the query keeps it
    skipped,   // anything else: the query skips it
    in_doubt,  // only the host's reader can tell
};

enum class RecordVerdict { none, ok, ng, error, other };

struct LineFacts {
    LineKind kind = LineKind::skipped;
    RecordVerdict verdict = RecordVerdict::none;  // the last top-level "verdict"
    bool timed = false;  // the last top-level "ts" is a number (true and false count)
    // The text of the last top-level "ts" and "elapsed_ms" when it is a number
    // (NaN and the infinities included, true and false not), and of the
    // verdict string between its quotation marks; empty otherwise. They point
    // into the line read.
    std::string_view ts_number;
    std::string_view elapsed_number;
    std::string_view verdict_text;
};

// Reads one line, already stripped of ASCII white space at both ends.
LineFacts read_record_line(std::string_view line);

}  // namespace tovira::journal
