// Coverage-guided fuzz target for the history query's native scan of a time
// window. The input's first 17 bytes choose the window (whether each bound
// is given and whether it can be decided natively, the bounds themselves as
// raw doubles: NaN and infinities included), the room per batch and the
// block size; the rest is the history file.
// Oracle: the file split forward at every line feed, stripped, reversed, and
// each line parsed on its own by a second parser. A line the full parse
// calls an object has exactly one fate (kept, skipped, end of the scan, or
// a time for the host), so the batches must hand out exactly those records
// and stops in that order. A line the native reader leaves in doubt goes to
// the host, unless a cheap look at its time shows that the window skips it
// whatever it holds.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_stats.hpp"
#include "json_line.hpp"
#include "reverse_reader.hpp"
#include "time_window.hpp"

namespace {

using namespace tovira::journal;

void check(bool ok) {
    if (!ok) std::abort();
}

std::vector<std::string_view> lines_last_first(std::string_view data) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= data.size()) {
        std::size_t lf = data.find('\n', start);
        std::string_view line = strip_ascii_space(
            data.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start));
        if (!line.empty()) lines.push_back(line);
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    return {lines.rbegin(), lines.rend()};
}

double double_at(const std::uint8_t* p) {
    double d;
    std::memcpy(&d, p, sizeof d);
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 17) return 0;
    fuzz_stats::count(size);
    const std::uint8_t flags = data[0];
    Bound since{(flags & 1) != 0, (flags & 2) != 0, double_at(data + 1)};
    Bound until{(flags & 4) != 0, (flags & 8) != 0, double_at(data + 9)};
    const std::size_t room = 1 + ((flags >> 4) & 3);
    const std::size_t block = (flags & 0x40) ? 7 : 4096;
    std::string_view file(reinterpret_cast<const char*>(data) + 17, size - 17);

    static JsonLineParser parser, oracle;

    char path[] = "/tmp/time_window_fuzz_XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) return 0;
    bool written = ::write(fd, file.data(), file.size()) == static_cast<ssize_t>(file.size());
    ::close(fd);
    if (!written) {
        ::unlink(path);
        return 0;
    }
    ReverseReader reader(block);
    check(reader.open(path) == 0);
    ::unlink(path);

    std::vector<std::string_view> lines = lines_last_first(file);
    std::size_t next = 0;  // the oracle's position in `lines`
    Batch batch;
    bool over = false;
    while (!over) {
        batch.clear();
        parser.forget_kept();
        collect(reader, parser, since, until, room, batch);
        check(batch.error == 0);
        std::size_t kept = 0;
        for (const Batch::Item& item : batch.items) {
            // Lines before this item: each must be one the scan may pass by.
            for (;; ++next) {
                check(next < lines.size());
                std::string_view line = lines[next];
                if (line.front() != '{') continue;
                JsonLineParser::Verdict verdict = oracle.parse(line);
                if (verdict == JsonLineParser::Verdict::not_object) continue;
                if (verdict == JsonLineParser::Verdict::in_doubt) {
                    if (item.kind == Batch::Kind::host_line && batch.line(item) == line) break;
                    std::optional<RecordTime> t = oracle.peek_time(line);
                    check(until.native && t && native_fate(*t, since, until) == Fate::skip);
                    continue;
                }
                Fate fate = native_fate(oracle.time(), since, until);
                if (fate == Fate::skip) continue;
                check(fate != Fate::stop);
                if (fate == Fate::ask_host) {
                    check(item.kind == Batch::Kind::host_time && batch.line(item) == line);
                } else {
                    check(item.kind == Batch::Kind::keep);
                    check(simdjson::minify(parser.kept(item.slot)) ==
                          simdjson::minify(oracle.root()));
                    ++kept;
                }
                break;
            }
            ++next;
        }
        check(kept <= room);
        // A host item ends its batch; so do the room, a stop and the end.
        check(batch.items.empty() || batch.items.back().kind == Batch::Kind::keep ||
              (!batch.stop && !batch.end));
        if (batch.stop) {
            // The line that ended the scan: the first one left whose fate is stop.
            for (;; ++next) {
                check(next < lines.size());
                std::string_view line = lines[next];
                if (line.front() != '{' || oracle.parse(line) != JsonLineParser::Verdict::object) {
                    // Not an object, or left in doubt and skipped by the window on a look.
                    continue;
                }
                Fate fate = native_fate(oracle.time(), since, until);
                if (fate == Fate::skip) continue;
                check(fate == Fate::stop);
                break;
            }
            over = true;
        } else if (batch.end) {
            // Nothing left that the scan had to hand out.
            for (; next < lines.size(); ++next) {
                std::string_view line = lines[next];
                if (line.front() != '{') continue;
                JsonLineParser::Verdict verdict = oracle.parse(line);
                if (verdict == JsonLineParser::Verdict::object)
                    check(native_fate(oracle.time(), since, until) == Fate::skip);
                else if (verdict == JsonLineParser::Verdict::in_doubt) {
                    std::optional<RecordTime> t = oracle.peek_time(line);
                    check(until.native && t && native_fate(*t, since, until) == Fate::skip);
                }
            }
            over = true;
        }
    }
    return 0;
}
