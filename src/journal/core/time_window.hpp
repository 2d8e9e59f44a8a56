// The history query's time window, decided without the interpreter where
// that gives the host's answer: the record time as the native reader finds
// it, the window's rule, and the scan that reads lines from the end of a
// file until one needs the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reverse_reader.hpp"

namespace tovira::journal {

// The value under a record's last "ts" key, in the form the parser found it.
struct RecordTime {
    enum class Kind { none, int64, uint64, real, boolean };
    Kind kind = Kind::none;  // none: no "ts", or not a number nor a boolean
    std::int64_t i = 0;      // int64 and boolean (0 or 1)
    std::uint64_t u = 0;     // uint64
    double d = 0.0;          // real
};

// What the window does with one record. ask_host: only the host's own
// comparison can tell.
enum class Fate { keep, skip, stop, ask_host };

// The window's rule, the one place it is written. Records are in time
// order, so one older than `since` ends the scan; one at or after `until` is
// skipped; a record without a numeric time is always kept. `before_since`
// and `at_or_after_until` are asked only for a timed record and only for a
// bound that is given; an empty answer means the host must compare.
template <class BeforeSince, class AtOrAfterUntil>
Fate window_fate(bool timed, bool has_since, bool has_until, BeforeSince before_since,
                 AtOrAfterUntil at_or_after_until) {
    if (!timed) return Fate::keep;
    if (has_since) {
        std::optional<bool> before = before_since();
        if (!before) return Fate::ask_host;
        if (*before) return Fate::stop;
    }
    if (has_until) {
        std::optional<bool> after = at_or_after_until();
        if (!after) return Fate::ask_host;
        if (*after) return Fate::skip;
    }
    return Fate::keep;
}

// A window bound (`since` or `until`) as the native decision sees it.
struct Bound {
    bool given = false;
    bool native = false;  // `value` is the bound exactly
    double value = 0.0;
};

// Integers up to 2**53 are doubles exactly, so comparing them as doubles is
// the host's exact comparison of int and float.
inline constexpr double exact_int_bound = 9007199254740992.0;

// The time as a double that is exactly its value, when there is one.
std::optional<double> exact_double(const RecordTime& t);

// The window's rule for a time read natively. NaN fails both tests, as in
// the host.
Fate native_fate(const RecordTime& t, const Bound& since, const Bound& until);

#ifdef TOVIRA_HAVE_SIMDJSON
class JsonLineParser;

// Lines met in one stretch without the interpreter that need it: records to
// build, lines the host's reader must parse, times the host must compare.
struct Batch {
    enum class Kind { keep, host_line, host_time };
    struct Item {
        Kind kind;
        std::size_t at, size;  // the line in `arena`, for the kinds but keep
        std::size_t slot;      // keep: the parsed line, set aside in the parser
    };

    // A batch stops collecting past these, so the GIL comes back regularly
    // and memory stays bounded for large limits.
    static constexpr std::size_t max_items = 1024;
    static constexpr std::size_t max_bytes = 1 << 20;

    std::string arena;
    std::vector<Item> items;
    std::size_t kept_bytes = 0;
    bool stop = false;  // a record older than the window was met
    bool end = false;   // the first line of the file has been handed out
    int error = 0;      // errno of a failed or interrupted read

    void clear();
    void add(Kind kind, std::string_view line);
    void add_kept(std::size_t slot, std::size_t line_size);
    std::string_view line(const Item& item) const { return {arena.data() + item.at, item.size}; }
    bool full() const { return items.size() >= max_items || kept_bytes >= max_bytes; }
};

// Reads lines until one needs the host (or `room` records are to be kept),
// deciding every other line natively. Needs no interpreter: runs with the
// GIL released.
void collect(ReverseReader& reader, JsonLineParser& parser, const Bound& since, const Bound& until,
             std::size_t room, Batch& batch);
#endif

}  // namespace tovira::journal
