// Coverage-guided fuzz target for counting a history's records. The input is
// cut into lines at every line feed, each stripped as the reverse reader
// strips it, and read by read_record_line(). Checks that hold whatever the line:
//   - where the simdjson reader of the history query is sure the host reads the
//     line as an object (or as no object), the counter says record (or skipped)
//     unless it leaves the line to the host;
//   - for a record both are sure of, the verdict is the value of the last
//     top-level "verdict" key and the time test agrees with the last "ts";
//   - a record's text without its closing brace is never a record, and the
//     same text with JSON white space after its opening brace still is;
//   - count_history() over the input as a file gives the sum of the lines.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_stats.hpp"
#include "json_line.hpp"
#include "record_count.hpp"
#include "reverse_reader.hpp"

namespace {

using tovira::journal::HistoryCount;
using tovira::journal::JsonLineParser;
using tovira::journal::LineFacts;
using tovira::journal::LineKind;
using tovira::journal::RecordVerdict;

void check(bool ok) {
    if (!ok) std::abort();
}

RecordVerdict verdict_of(simdjson::dom::object record) {
    RecordVerdict verdict = RecordVerdict::none;
    for (auto field : record) {
        if (field.key != "verdict") continue;
        std::string_view text;
        if (field.value.get_string().get(text) != simdjson::SUCCESS)
            verdict = RecordVerdict::other;
        else
            verdict = text == "NG"      ? RecordVerdict::ng
                      : text == "ERROR" ? RecordVerdict::error
                      : text == "OK"    ? RecordVerdict::ok
                                        : RecordVerdict::other;
    }
    return verdict;
}

void check_line(JsonLineParser& parser, std::string_view line, HistoryCount& sum) {
    LineFacts facts = tovira::journal::read_record_line(line);
    switch (facts.kind) {
        case LineKind::record:
            ++sum.records;
            sum.ng += facts.verdict == RecordVerdict::ng;
            sum.error += facts.verdict == RecordVerdict::error;
            check(line.back() == '}');
            check(tovira::journal::read_record_line(line.substr(0, line.size() - 1)).kind !=
                  LineKind::record);
            {
                std::string spaced = "{ \t\r" + std::string(line.substr(1));
                LineFacts again = tovira::journal::read_record_line(spaced);
                check(again.kind == LineKind::record && again.verdict == facts.verdict &&
                      again.timed == facts.timed);
            }
            break;
        case LineKind::in_doubt:
            sum.in_doubt.push_back({0, line.size()});
            break;
        case LineKind::skipped:
            break;
    }

    switch (parser.parse(line)) {
        case JsonLineParser::Verdict::object: {
            check(facts.kind != LineKind::skipped);
            if (facts.kind == LineKind::record) {
                simdjson::dom::object record = parser.root().get_object().value_unsafe();
                check(facts.verdict == verdict_of(record));
                check(facts.timed ==
                      (parser.time().kind != tovira::journal::RecordTime::Kind::none));
            }
            break;
        }
        case JsonLineParser::Verdict::not_object:
            check(facts.kind != LineKind::record);
            break;
        case JsonLineParser::Verdict::in_doubt:
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_stats::count(size);
    static JsonLineParser parser;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    HistoryCount sum;
    std::size_t start = 0;
    while (start <= input.size()) {
        std::size_t lf = input.find('\n', start);
        std::string_view raw =
            input.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        std::string_view line = tovira::journal::strip_ascii_space(raw);
        if (!line.empty()) check_line(parser, line, sum);
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }

    char path[] = "/tmp/record_count_fuzz_XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) return 0;
    bool written = ::write(fd, data, size) == static_cast<ssize_t>(size);
    ::close(fd);
    if (written) {
        HistoryCount count;
        check(tovira::journal::count_history(path, count) == 0);
        check(count.records == sum.records && count.ng == sum.ng && count.error == sum.error);
        check(count.in_doubt.size() == sum.in_doubt.size());
        check(count.bytes == size);
    }
    ::unlink(path);
    return 0;
}
