/*
 * Turns journal bytes, arriving in pieces of any size, into running counts and a sparse map of
 * logarithmic duration histograms keyed by time period. A line cut off at the end of a piece is
 * kept for the next call; a complete one is dropped, counted as damaged, handed back untouched or
 * counted as a record. Records read here and those read by the host meet in add_record, so both
 * reach the totals and sketches the same way. The period length can double as records come in,
 * which renumbers the keys, so a key only has meaning together with the current length.
 */
#include "journal_tally.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <system_error>

#include "record_line.hpp"

namespace tovira::journal {

namespace {

// Each octave is cut into this many slices of equal width, so indexing and its inverse need no
// logarithm.
constexpr int sub_buckets = 32;
// Octaves from 2**-20 ms (about a nanosecond) to 2**40 ms (35 years); times
// outside are put in the first or the last bucket.
constexpr int lowest_octave = -20;
constexpr int highest_octave = 40;
// 60 octaves of 32 slices give 1920 buckets, numbered 0 to 1919.
constexpr int bucket_count = (highest_octave - lowest_octave) * sub_buckets;

// Whether the host's UTF-8 decoder, as json.loads runs it on bytes (errors
// "surrogatepass"), takes `text`: encoded surrogates (ED A0..BF ..) are let
// through, as that decoder does.
bool host_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::ptrdiff_t left = end - p;
        // C0 and C1 could only start overlong forms, so they fall through to the refusal below.
        if (c >= 0xC2 && c <= 0xDF) {
            if (left < 2 || !cont(p[1])) return false;
            p += 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            if (left < 3 || !cont(p[1]) || !cont(p[2])) return false;
            if (c == 0xE0 && p[1] < 0xA0) return false;  // overlong
            p += 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            if (left < 4 || !cont(p[1]) || !cont(p[2]) || !cont(p[3])) return false;
            if (c == 0xF0 && p[1] < 0x90) return false;  // overlong
            if (c == 0xF4 && p[1] > 0x8F) return false;  // past U+10FFFF
            p += 4;
        } else {
            return false;
        }
    }
    return true;
}

bool ascii(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

// `host` means no verdict is reached here and the whole line has to go back.
enum class Number { usable, unusable, host };

// The number the host's reader makes of `text`, as a float: unusable when it
// is none or not finite; for the host to read when it is past a float's
// range (the host's reader makes 0.0 of 1e-400 and an infinity of 1e400, its
// float() of a long integer overflows).
Number number_value(std::string_view text, double& out) {
    // An empty text stands for a field without a number; the record still counts, just without
    // that value.
    if (text.empty()) return Number::unusable;
    const char* first = text.data();
    const char* last = first + text.size();
    auto [end, err] = std::from_chars(first, last, out);
    if (err == std::errc::result_out_of_range) return Number::host;
    // A number that is only partly consumed is left to the host instead of being cut short.
    if (err != std::errc() || end != last) return Number::host;
    // from_chars also accepts spellings of infinity and NaN, which must not reach the sketches.
    return std::isfinite(out) ? Number::usable : Number::unusable;
}

// The verdict's index, as the host's str(verdict).lower() names it; -1 when
// only the host can tell (letters beyond ASCII may lower to these).
int verdict_index(std::string_view text) {
    if (!ascii(text)) return -1;
    char low[6];
    // The words looked for have 2 to 5 letters; this test also keeps the copy below within `low`.
    if (text.size() < 2 || text.size() > 5) return 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        low[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
    std::string_view word(low, text.size());
    if (word == "ok") return 1;
    if (word == "ng") return 2;
    if (word == "error") return 3;
    return 0;
}

bool host_space(unsigned char c) {
    // bytes.strip()'s white space
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\x0b' || c == '\x0c';
}

}  // namespace

int latency_bucket(double ms) {
    int exp;
    double mantissa = std::frexp(ms, &exp);  // ms = mantissa * 2**exp, mantissa in [0.5, 1)
    int octave = exp - 1;
    if (octave < lowest_octave) return 0;
    if (octave >= highest_octave) return bucket_count - 1;
    int sub = static_cast<int>((mantissa * 2.0 - 1.0) * sub_buckets);
    return (octave - lowest_octave) * sub_buckets + std::min(sub, sub_buckets - 1);
}

// Inverse of latency_bucket: 688 gives octave 21 - 20 = 1 and slice 16, so 1.5 * 2 = 3 ms. Bucket
// 0 also holds shorter times than the bound returned for it.
double latency_bucket_floor(int bucket) {
    int octave = bucket / sub_buckets + lowest_octave;
    int sub = bucket % sub_buckets;
    return std::ldexp(1.0 + static_cast<double>(sub) / sub_buckets, octave);
}

// `counts` is a window over the bucket range that starts at `lo` and grows just far enough to take
// in each new bucket. With one count at 688, a time in bucket 690 resizes it to three.
void LatencyMinute::add(double ms) {
    // The initial zeros of min and max are no measurements, so the first time replaces them.
    if (n == 0) {
        min = max = ms;
    } else {
        min = std::min(min, ms);
        max = std::max(max, ms);
    }
    ++n;
    // Zero and negative times have no logarithmic bucket, yet they still count in n, min and max.
    if (ms <= 0.0) {
        ++at_or_below_zero;
        return;
    }
    int bucket = latency_bucket(ms);
    if (counts.empty()) {
        lo = bucket;
        counts.assign(1, 0);
    } else if (bucket < lo) {
        // Zeros go in front so that the existing counts keep their buckets once `lo` moves down.
        counts.insert(counts.begin(), static_cast<std::size_t>(lo - bucket), 0);
        lo = bucket;
    } else if (bucket >= lo + static_cast<int>(counts.size())) {
        counts.resize(static_cast<std::size_t>(bucket - lo + 1), 0);
    }
    ++counts[static_cast<std::size_t>(bucket - lo)];
}

void LatencyMinute::merge(const LatencyMinute& other) {
    if (other.n == 0) return;
    if (n == 0) {
        *this = other;
        return;
    }
    n += other.n;
    min = std::min(min, other.min);
    max = std::max(max, other.max);
    at_or_below_zero += other.at_or_below_zero;
    if (other.counts.empty()) return;
    // Only times of zero or less were held so far, so `lo` has no meaning yet and must not widen
    // the window.
    if (counts.empty()) {
        lo = other.lo;
        counts = other.counts;
        return;
    }
    // The joint window runs from new_lo up to, but not including, new_hi. Three counts from 10
    // merged with two from 8 give 8 to 13: two zeros in front, five counts in all.
    int new_lo = std::min(lo, other.lo);
    int new_hi = std::max(lo + static_cast<int>(counts.size()),
                          other.lo + static_cast<int>(other.counts.size()));
    // This needs the old `lo`, so it comes before the assignment; the resize after it relies on
    // the new one.
    if (new_lo < lo) counts.insert(counts.begin(), static_cast<std::size_t>(lo - new_lo), 0);
    lo = new_lo;
    counts.resize(static_cast<std::size_t>(new_hi - lo), 0);
    for (std::size_t i = 0; i < other.counts.size(); ++i)
        counts[static_cast<std::size_t>(other.lo - lo) + i] += other.counts[i];
}

// Counts, sketches and the newest time stay; only the state of the unfinished line goes.
void JournalTally::restart() {
    partial_.clear();
    partial_.shrink_to_fit();
    held_ = 0;
    skipping_ = false;
}

void JournalTally::feed(std::string_view chunk, double now, std::vector<std::string>& for_host,
                        bool decide) {
    // Kept in a member because take_line reads it for each line completed in this call.
    decide_ = decide;
    // The same steps as the host's counter: the line in hand is completed by
    // the first line feed, or dropped with the rest of it once it is longer
    // than any record.
    while (!chunk.empty()) {
        std::size_t lf = chunk.find('\n');
        if (lf == std::string_view::npos) {
            hold(chunk);
            return;
        }
        if (skipping_) {
            // This line feed ends an overlong line that hold() has already counted as damaged, so
            // it is not counted again.
            skipping_ = false;
        } else if (held_ + lf > max_line_) {
            ++counts_.damaged;
        } else if (held_ != 0) {
            partial_.append(chunk.data(), lf);
            take_line(partial_, now, for_host);
        } else {
            // A line lying wholly within the chunk is read in place, without a copy.
            take_line(chunk.substr(0, lf), now, for_host);
        }
        if (held_ != 0) {
            partial_.clear();
            // A small buffer is kept for the next split line; one grown beyond 64 KiB is given
            // back.
            if (partial_.capacity() > (std::size_t{1} << 16)) partial_.shrink_to_fit();
            held_ = 0;
        }
        chunk.remove_prefix(lf + 1);
    }
}

void JournalTally::hold(std::string_view piece) {
    if (skipping_ || piece.empty()) return;
    held_ += piece.size();
    // Tested before the bytes are copied, so partial_ never grows past the limit. With a limit of
    // 10, 8 bytes held and 5 more arriving, the line is dropped, counted once, and skipped up to
    // its line feed.
    if (held_ > max_line_) {
        partial_.clear();
        partial_.shrink_to_fit();
        held_ = 0;
        skipping_ = true;
        ++counts_.damaged;
        return;
    }
    partial_.append(piece);
}

void JournalTally::take_line(std::string_view raw, double now,
                             std::vector<std::string>& for_host) {
    // The host gets the bytes as they arrived, not the trimmed line.
    auto host = [&] { for_host.emplace_back(raw); };
    if (raw.empty()) return;
    if (!decide_) return host();
    const auto* b = reinterpret_cast<const unsigned char*>(raw.data());
    // The host's reader picks the encoding from the first bytes: a byte-order
    // mark or a NUL among them makes it read UTF-16 or UTF-32.
    if (b[0] == 0 || b[0] >= 0x80 || (raw.size() >= 2 && b[1] == 0)) return host();
    if (!ascii(raw) && !host_utf8(raw)) return host();
    std::string_view line = raw;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\r'))
        line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
        line.remove_suffix(1);
    if (line.empty()) return;
    LineFacts facts = read_record_line(line);
    switch (facts.kind) {
        case LineKind::in_doubt:
            return host();
        case LineKind::skipped:
            // Vertical tabs and form feeds are not trimmed above, so a line of nothing but white
            // space can still get here; it is not damage.
            if (!std::all_of(raw.begin(), raw.end(),
                             [](char c) { return host_space(static_cast<unsigned char>(c)); }))
                ++counts_.damaged;
            return;
        case LineKind::record:
            break;
    }
    int verdict = 0;
    if (facts.verdict != RecordVerdict::none && facts.verdict != RecordVerdict::other) {
        verdict = facts.verdict == RecordVerdict::ok ? 1 : facts.verdict == RecordVerdict::ng ? 2 : 3;
    } else if (!facts.verdict_text.empty()) {
        verdict = verdict_index(facts.verdict_text);
        if (verdict < 0) return host();
    }
    double ts = 0.0, elapsed = 0.0;
    Number timed = number_value(facts.ts_number, ts);
    Number has_elapsed = number_value(facts.elapsed_number, elapsed);
    // Must come before anything is counted: the host reports the record through add_record, and it
    // would otherwise count twice.
    if (timed == Number::host || has_elapsed == Number::host) return host();
    add_record(verdict, timed == Number::usable, ts, has_elapsed == Number::usable, elapsed, now);
}

void JournalTally::add_record(int verdict, bool timed, double ts, bool has_elapsed,
                              double elapsed_ms, double now) {
    ++counts_.total;
    // A verdict index of 0 adds to the total alone.
    counts_.ok += verdict == 1;
    counts_.ng += verdict == 2;
    counts_.error += verdict == 3;
    if (timed) note_time(ts, has_elapsed, elapsed_ms, now);
}

// `ts` must be finite, since a NaN would pass the range test below and reach the integer cast.
void JournalTally::note_time(double ts, bool has_elapsed, double elapsed_ms, double now) {
    if (ts > now + future_s_) ++counts_.future_ts;
    if (!newest_set_ || ts > newest_) newest_ = ts;
    newest_set_ = true;
    ++timed_;
    // The record stays in timed_ but not in sketched_. The bound keeps the key well within 64
    // bits.
    if (!has_elapsed || !std::isfinite(elapsed_ms) || std::fabs(ts / period_s_) >= 1e15) return;
    auto key = static_cast<std::int64_t>(std::floor(ts / period_s_));
    sketch_[key].add(elapsed_ms);
    ++sketched_;
    // With the default max_period_s this never holds. Starting at 1 s with a maximum of 60 s, the
    // period stops at 32 s, as 64 would exceed it.
    if (sketch_.size() > coarsen_at && period_s_ * 2.0 <= max_period_s_) coarsen();
    if (sketch_.size() > max_minutes) {
        // The period furthest from now goes: a station writing times from all over the
        // calendar must not push out the run's own, whichever side its times are on.
        double here = std::floor(now / period_s_);
        auto first = sketch_.begin();
        auto last = std::prev(sketch_.end());
        // With now in period 100 and keys from 40 to 130, the distances are 60 and 30, so 40 goes.
        // One removal is enough, as a record adds at most one key.
        bool drop_first = here - static_cast<double>(first->first) >=
                          static_cast<double>(last->first) - here;
        sketch_.erase(drop_first ? first : last);
    }
}

bool JournalTally::take_newest_ts(double& ts) {
    bool had = newest_set_;
    ts = newest_;
    // Only the flag is cleared; the next timed record then replaces newest_ even if its time is
    // earlier.
    newest_set_ = false;
    return had;
}

LatencyMinute JournalTally::latency(std::int64_t first, std::int64_t last) const {
    LatencyMinute merged;
    for (auto it = sketch_.lower_bound(first); it != sketch_.end() && it->first <= last; ++it)
        merged.merge(it->second);
    return merged;
}

}  // namespace tovira::journal

namespace tovira::journal {

// Works in two passes: the first finds the bucket range shared by all the periods, which fixes the
// row width, and the second adds each period's counts into its row.
void JournalTally::latency_rows(std::int64_t first, std::int64_t last, std::size_t rows, int& lo,
                                std::size_t& width, std::vector<std::uint32_t>& counts,
                                std::vector<std::uint64_t>& at_or_below_zero) const {
    lo = 0;
    width = 0;
    counts.clear();
    at_or_below_zero.assign(rows, 0);
    if (rows == 0 || last < first) return;
    auto begin = sketch_.lower_bound(first);
    auto end = sketch_.upper_bound(last);
    int hi = 0;
    bool any = false;
    for (auto it = begin; it != end; ++it) {
        const LatencyMinute& m = it->second;
        // A sketch without counts has a meaningless `lo` that would stretch the grid.
        if (m.counts.empty()) continue;
        int top = m.lo + static_cast<int>(m.counts.size());
        lo = any ? std::min(lo, m.lo) : m.lo;
        hi = any ? std::max(hi, top) : top;
        any = true;
    }
    width = any ? static_cast<std::size_t>(hi - lo) : 0;
    counts.assign(rows * width, 0);
    // Row r holds the periods whose offset from `first` falls in its r-th share of the span.
    long double span = static_cast<long double>(last - first) + 1.0L;
    for (auto it = begin; it != end; ++it) {
        // With periods 0 to 9 and 4 rows, period 5 goes to row 5 * 4 / 10 = 2; the rows take 3, 2,
        // 3 and 2 periods.
        auto row = static_cast<std::size_t>(
            static_cast<long double>(it->first - first) * rows / span);
        row = std::min(row, rows - 1);
        const LatencyMinute& m = it->second;
        at_or_below_zero[row] += m.at_or_below_zero;
        std::uint32_t* out = counts.data() + row * width + static_cast<std::size_t>(m.lo - lo);
        for (std::size_t i = 0; i < m.counts.size(); ++i) out[i] += m.counts[i];
    }
}

}  // namespace tovira::journal

namespace tovira::journal {

void JournalTally::coarsen() {
    // Keys are floor(ts / period): floor(key / 2) is floor(ts / (2 period)).
    std::map<std::int64_t, LatencyMinute> merged;
    for (auto& [key, minute] : sketch_) {
        // Integer division rounds toward zero, so negative keys need their own form to round down:
        // -3 gives -(4 / 2) = -2 and -4 gives -(5 / 2) = -2.
        std::int64_t half = key >= 0 ? key / 2 : -((-key + 1) / 2);
        merged[half].merge(minute);
    }
    sketch_.swap(merged);
    // Goes together with the swap: the new keys are only right for the doubled period.
    period_s_ *= 2.0;
}

void JournalTally::keys_between(double since, double until, std::int64_t& first,
                                std::int64_t& last) const {
    auto key = [](double k) {
        // Casting a double outside the range of the integer type is undefined, so keys are clamped
        // just inside it first.
        constexpr double bound = 9e18;
        if (!(k > -bound)) return static_cast<std::int64_t>(-bound);  // NaN too
        if (!(k < bound)) return static_cast<std::int64_t>(bound);
        return static_cast<std::int64_t>(k);
    };
    first = key(std::floor(since / period_s_));
    // `until` is exclusive: with 60 s periods, 90 to 180 gives keys 1 and 2, while 181 brings in
    // key 3. An empty span still yields the one period at `first`.
    last = std::max(first, key(std::ceil(until / period_s_) - 1.0));
}

LatencyMinute JournalTally::latency_between(double since, double until) const {
    std::int64_t first, last;
    keys_between(since, until, first, last);
    return latency(first, last);
}

void JournalTally::latency_rows_between(double since, double until, std::size_t rows, int& lo,
                                        std::size_t& width, std::vector<std::uint32_t>& counts,
                                        std::vector<std::uint64_t>& at_or_below_zero) const {
    std::int64_t first, last;
    keys_between(since, until, first, last);
    // More rows than periods would leave some rows empty, so their number is cut: 0 to 180 s in 60
    // s periods gives 3 rows even if 10 were asked for. The size of `at_or_below_zero` tells the
    // caller how many there are.
    if (last - first + 1 < static_cast<std::int64_t>(rows))
        rows = static_cast<std::size_t>(std::max<std::int64_t>(1, last - first + 1));
    latency_rows(first, last, rows, lo, width, counts, at_or_below_zero);
}

}  // namespace tovira::journal
