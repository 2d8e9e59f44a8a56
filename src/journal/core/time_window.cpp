#include "time_window.hpp"

#ifdef TOVIRA_HAVE_SIMDJSON
#include "json_line.hpp"
#endif

namespace tovira::journal {

std::optional<double> exact_double(const RecordTime& t) {
    switch (t.kind) {
        case RecordTime::Kind::real:
            return t.d;
        case RecordTime::Kind::int64:
        case RecordTime::Kind::boolean:
            if (t.i >= -exact_int_bound && t.i <= exact_int_bound) return static_cast<double>(t.i);
            return std::nullopt;
        case RecordTime::Kind::uint64:
            if (t.u <= exact_int_bound) return static_cast<double>(t.u);
            return std::nullopt;
        case RecordTime::Kind::none:
            break;
    }
    return std::nullopt;
}

Fate native_fate(const RecordTime& t, const Bound& since, const Bound& until) {
    std::optional<double> v = exact_double(t);
    return window_fate(
        t.kind != RecordTime::Kind::none, since.given, until.given,
        [&]() -> std::optional<bool> {
            if (!v || !since.native) return std::nullopt;
            return *v < since.value;
        },
        [&]() -> std::optional<bool> {
            if (!v || !until.native) return std::nullopt;
            return *v >= until.value;
        });
}

#ifdef TOVIRA_HAVE_SIMDJSON

void Batch::clear() {
    error = 0;
    if (arena.capacity() > 4 * max_bytes)
        std::string().swap(arena);  // a giant line passed: not kept for the rest of the scan
    else
        arena.clear();
    items.clear();
    kept_bytes = 0;
}

void Batch::add(Kind kind, std::string_view line) {
    items.push_back({kind, arena.size(), line.size(), 0});
    arena.append(line);
}

void Batch::add_kept(std::size_t slot, std::size_t line_size) {
    items.push_back({Kind::keep, 0, 0, slot});
    kept_bytes += line_size;
}

void collect(ReverseReader& reader, JsonLineParser& parser, const Bound& since, const Bound& until,
             std::size_t room, Batch& batch) {
    std::string_view line;
    std::size_t kept = 0;
    const bool peek = until.native;
    for (;;) {
        switch (reader.next(line)) {
            case ReverseReader::Step::need_block:
                batch.error = reader.read_block();
                if (batch.error) return;
                continue;
            case ReverseReader::Step::end:
                batch.end = true;
                return;
            case ReverseReader::Step::line:
                break;
        }
        // Only a line that opens an object can be a record: the host's reader
        // rejects anything else or gives back something other than a dict.
        // Junk such as a long run of NUL bytes is dropped here unread.
        if (line.front() != '{') continue;
        // A line that the window skips whatever it holds needs no checking:
        // were it damaged, the query would skip it all the same.
        if (peek) {
            std::optional<RecordTime> t = parser.peek_time(line);
            if (t && native_fate(*t, since, until) == Fate::skip) continue;
        }
        switch (parser.parse(line)) {
            case JsonLineParser::Verdict::not_object:
                continue;
            case JsonLineParser::Verdict::in_doubt:
                batch.add(Batch::Kind::host_line, line);
                return;
            case JsonLineParser::Verdict::object:
                break;
        }
        switch (native_fate(parser.time(), since, until)) {
            case Fate::skip:
                continue;
            case Fate::stop:
                batch.stop = true;
                return;
            case Fate::ask_host:
                batch.add(Batch::Kind::host_time, line);
                return;
            case Fate::keep:
                batch.add_kept(parser.keep(), line.size());
                if (++kept >= room || batch.full()) return;
                continue;
        }
    }
}

#endif

}  // namespace tovira::journal
