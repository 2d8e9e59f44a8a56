// Coverage-guided fuzz target for the native reading of history lines.
// The input is cut into lines at every line feed and each line is read as the
// history query reads it. For every line the parser accepts (does not leave
// to the host's reader), checks that hold whatever the line:
//   - the line is valid UTF-8 and starts with no byte-order mark (the host
//     reads such lines differently, so they must be left to it);
//   - every string and key of the value is valid UTF-8 without surrogates
//     (lone surrogate escapes go to the host), every number is finite,
//     containers nest no deeper than max_depth and hold as many elements
//     as the parser counts for them;
//   - the verdict says object exactly when the value is an object;
//   - the record's time is the value of its last "ts" key, found here by a
//     walk of our own, and a peeked time, when given, is that same time;
//   - values set aside with keep() stay intact while later lines are parsed.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_stats.hpp"
#include "json_line.hpp"

namespace {

using tovira::journal::JsonLineParser;
using tovira::journal::RecordTime;

void check(bool ok) {
    if (!ok) std::abort();
}

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = s[i];
        std::size_t len;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            unsigned char cc = s[i + k];
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        static constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// The parser's element count is exact below its cap and "that many or
// more" at it; the host's containers are sized from it only below the cap.
bool counted_size_fits(std::size_t counted, std::size_t walked) {
    return counted < simdjson::internal::JSON_COUNT_MASK ? counted == walked : walked >= counted;
}

// Walks the value: strings, keys and numbers as the host could hold them,
// containers of the length the parser counted.
void check_value(simdjson::dom::element v, std::size_t depth) {
    using simdjson::dom::element_type;
    switch (v.type()) {
        case element_type::ARRAY: {
            check(depth + 1 <= JsonLineParser::max_depth);
            std::size_t count = 0;
            for (auto item : simdjson::dom::array(v)) {
                check_value(item, depth + 1);
                ++count;
            }
            check(counted_size_fits(simdjson::dom::array(v).size(), count));
            break;
        }
        case element_type::OBJECT: {
            check(depth + 1 <= JsonLineParser::max_depth);
            std::size_t count = 0;
            for (auto field : simdjson::dom::object(v)) {
                check(valid_utf8(field.key));
                check_value(field.value, depth + 1);
                ++count;
            }
            check(counted_size_fits(simdjson::dom::object(v).size(), count));
            break;
        }
        case element_type::STRING:
            check(valid_utf8(v.get_string().value_unsafe()));
            break;
        case element_type::DOUBLE:
            check(std::isfinite(v.get_double().value_unsafe()));
            break;
        default:
            break;
    }
}

RecordTime last_ts(simdjson::dom::object record) {
    using simdjson::dom::element_type;
    RecordTime t;
    for (auto field : record) {
        if (field.key != "ts") continue;
        t = RecordTime{};
        simdjson::dom::element v = field.value;
        if (v.type() == element_type::INT64)
            t.kind = RecordTime::Kind::int64, t.i = v.get_int64().value_unsafe();
        else if (v.type() == element_type::UINT64)
            t.kind = RecordTime::Kind::uint64, t.u = v.get_uint64().value_unsafe();
        else if (v.type() == element_type::DOUBLE)
            t.kind = RecordTime::Kind::real, t.d = v.get_double().value_unsafe();
        else if (v.type() == element_type::BOOL)
            t.kind = RecordTime::Kind::boolean, t.i = v.get_bool().value_unsafe() ? 1 : 0;
    }
    return t;
}

bool same_time(const RecordTime& a, const RecordTime& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case RecordTime::Kind::none:
            return true;
        case RecordTime::Kind::uint64:
            return a.u == b.u;
        case RecordTime::Kind::real:
            return std::memcmp(&a.d, &b.d, sizeof a.d) == 0;
        default:
            return a.i == b.i;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_stats::count(size);
    // One parser for every input, as one query reuses it for every line.
    static JsonLineParser parser;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::pair<std::size_t, std::string>> kept;

    std::size_t start = 0;
    while (start <= input.size()) {
        std::size_t nl = input.find('\n', start);
        std::string_view line =
            input.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        start = nl == std::string_view::npos ? input.size() + 1 : nl + 1;

        auto peeked = parser.peek_time(line);
        auto verdict = parser.parse(line);
        if (verdict == JsonLineParser::Verdict::in_doubt) continue;
        simdjson::dom::element root = parser.root();
        check(valid_utf8(line) && line.substr(0, 3) != "\xEF\xBB\xBF");
        check_value(root, 0);
        check((verdict == JsonLineParser::Verdict::object) == root.is_object());
        if (verdict != JsonLineParser::Verdict::object) continue;
        RecordTime t = parser.time();
        check(same_time(t, last_ts(simdjson::dom::object(root))));
        if (peeked) check(same_time(*peeked, t));
        std::string text = simdjson::minify(root);
        kept.emplace_back(parser.keep(), std::move(text));
    }
    for (const auto& [slot, text] : kept) check(simdjson::minify(parser.kept(slot)) == text);
    parser.forget_kept();
    return 0;
}
