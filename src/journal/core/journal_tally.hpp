// Counts the records a station appends to its journal, as they arrive, without
// the interpreter: totals by verdict, damaged lines, records dated ahead of
// the clock, and each record's inspection time in a bounded per-minute
// sketch. A line is decided here only where the host's json.loads of its
// bytes would read it the same way; every other line is handed back whole
// for the host to read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tovira::journal {

// Inspection times of the records of one minute (by their "ts"), in
// logarithmic buckets: 32 to an octave, so a bucket is at most 2.2% wide.
struct LatencyMinute {
    std::uint64_t n = 0;
    double min = 0.0;
    double max = 0.0;
    std::uint64_t at_or_below_zero = 0;  // times of 0 ms or less, kept apart
    int lo = 0;                          // bucket of counts[0]
    std::vector<std::uint32_t> counts;

    void add(double ms);
    void merge(const LatencyMinute& other);
};

// The bucket a positive time falls in, and a bucket's lower bound.
int latency_bucket(double ms);
double latency_bucket_floor(int bucket);

struct TallyCounts {
    std::uint64_t total = 0;
    std::uint64_t ok = 0;
    std::uint64_t ng = 0;
    std::uint64_t error = 0;
    std::uint64_t damaged = 0;
    std::uint64_t future_ts = 0;
};

class JournalTally {
public:
    // Minutes kept in the sketch; past this the oldest are dropped, so a
    // station writing times from all over the calendar holds bounded memory.
    static constexpr std::size_t max_minutes = 20160;  // two weeks

    // Past this many sketches, neighbours are merged and each spans twice the
    // time, until a sketch spans `max_period_s`.
    static constexpr std::size_t coarsen_at = 8192;

    // `period_s` is the span of "ts" each sketch holds at first: a minute by
    // default. With `max_period_s` above it, a sketch starts that short and spans
    // twice as long each time there are too many (see `coarsen_at`), so a run's
    // first hour is sketched by the second and its seventh day by the minute.
    JournalTally(std::uint64_t max_line_bytes, double future_s, double period_s = 60.0,
                 double max_period_s = 0.0)
        : max_line_(max_line_bytes), future_s_(future_s),
          period_s_(period_s > 0.0 && std::isfinite(period_s) ? period_s : 60.0),
          max_period_s_(std::isfinite(max_period_s) ? std::max(max_period_s, period_s_)
                                                     : period_s_) {}

    // Takes in the next bytes of the journal, read at `now` (Unix seconds).
    // Lines only the host can read are appended to `for_host`; with `decide`
    // false, every line that is not empty is (the host's reader was replaced).
    void feed(std::string_view chunk, double now, std::vector<std::string>& for_host,
              bool decide = true);

    // Forgets the line in hand (the journal starts again from its beginning).
    void restart();

    // A record the host read: its verdict's index (0 none, 1 ok, 2 ng,
    // 3 error), and its time and duration when both are finite numbers.
    void add_record(int verdict, bool timed, double ts, bool has_elapsed, double elapsed_ms,
                    double now);
    void add_damaged() { ++counts_.damaged; }

    const TallyCounts& counts() const { return counts_; }
    std::uint64_t held_bytes() const { return held_; }

    // The latest "ts" among the records since the last call, and whether
    // there was one.
    bool take_newest_ts(double& ts);

    // The sketch of the periods [first, last] merged.
    LatencyMinute latency(std::int64_t first, std::int64_t last) const;
    // The periods [first, last] merged into `rows` consecutive spans of
    // (nearly) equal length, on one grid of buckets starting at `lo`:
    // `counts` holds rows x width counts, row after row.
    void latency_rows(std::int64_t first, std::int64_t last, std::size_t rows, int& lo,
                      std::size_t& width, std::vector<std::uint32_t>& counts,
                      std::vector<std::uint64_t>& at_or_below_zero) const;
    // The same for the times [since, until) (Unix seconds): the periods they touch.
    LatencyMinute latency_between(double since, double until) const;
    void latency_rows_between(double since, double until, std::size_t rows, int& lo,
                              std::size_t& width, std::vector<std::uint32_t>& counts,
                              std::vector<std::uint64_t>& at_or_below_zero) const;
    std::size_t minutes() const { return sketch_.size(); }
    double period_s() const { return period_s_; }
    // Records with a usable "ts", and of those, the ones whose time went in a sketch.
    std::uint64_t timed() const { return timed_; }
    std::uint64_t sketched() const { return sketched_; }

private:
    void take_line(std::string_view line, double now, std::vector<std::string>& for_host);
    void hold(std::string_view piece);
    void note_time(double ts, bool has_elapsed, double elapsed_ms, double now);
    void coarsen();
    void keys_between(double since, double until, std::int64_t& first, std::int64_t& last) const;

    bool decide_ = true;
    std::uint64_t max_line_;
    double future_s_;
    double period_s_;
    double max_period_s_;
    std::uint64_t timed_ = 0;
    std::uint64_t sketched_ = 0;
    std::string partial_;
    std::uint64_t held_ = 0;
    bool skipping_ = false;
    TallyCounts counts_;
    bool newest_set_ = false;
    double newest_ = 0.0;
    std::map<std::int64_t, LatencyMinute> sketch_;
};

}  // namespace tovira::journal
