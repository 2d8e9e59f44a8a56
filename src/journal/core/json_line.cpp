#include "json_line.hpp"

#include <cstring>

namespace tovira::journal {

namespace {

constexpr std::string_view utf8_bom = "\xEF\xBB\xBF";

RecordTime time_of(simdjson::dom::element value) {
    using simdjson::dom::element_type;
    RecordTime t;
    switch (value.type()) {
    case element_type::INT64:
        t.kind = RecordTime::Kind::int64;
        t.i = value.get_int64().value_unsafe();
        break;
    case element_type::UINT64:
        t.kind = RecordTime::Kind::uint64;
        t.u = value.get_uint64().value_unsafe();
        break;
    case element_type::DOUBLE:
        t.kind = RecordTime::Kind::real;
        t.d = value.get_double().value_unsafe();
        break;
    case element_type::BOOL:
        t.kind = RecordTime::Kind::boolean;
        t.i = value.get_bool().value_unsafe() ? 1 : 0;
        break;
    default:
        break;
    }
    return t;
}

}  // namespace

JsonLineParser::JsonLineParser() {
    // A typical record fits; longer lines grow the parser on demand.
    if (parser_.allocate(4096, max_depth) != simdjson::SUCCESS)
        throw std::bad_alloc();
}

std::string_view JsonLineParser::padded_copy(std::string_view line) {
    std::size_t need = line.size() + simdjson::SIMDJSON_PADDING;
    if (need > cap_) {
        std::size_t cap = cap_ ? cap_ : 1024;
        while (cap < need)
            cap *= 2;
        buf_.reset(new char[cap]);
        cap_ = cap;
    }
    std::memcpy(buf_.get(), line.data(), line.size());
    std::memset(buf_.get() + line.size(), ' ', simdjson::SIMDJSON_PADDING);
    return {buf_.get(), line.size()};
}

JsonLineParser::Verdict JsonLineParser::parse(std::string_view line) {
    // The host's reader refuses text that starts with a byte-order mark.
    if (line.substr(0, utf8_bom.size()) == utf8_bom)
        return Verdict::in_doubt;
    std::string_view text = padded_copy(line);
    // Every simdjson error (invalid UTF-8, lone surrogate escapes, integers
    // beyond 64 bits, numbers out of double range, NaN and Infinity words,
    // nesting past max_depth, ...) leaves the line to the host.
    auto parsed = parser_.parse(text.data(), text.size(), false);
    if (parsed.error() != simdjson::SUCCESS)
        return Verdict::in_doubt;
    root_ = parsed.value_unsafe();
    return root_.is_object() ? Verdict::object : Verdict::not_object;
}

RecordTime JsonLineParser::time() const {
    RecordTime t;
    simdjson::dom::object object;
    if (root_.get(object) != simdjson::SUCCESS)
        return t;
    for (auto field : object) {
        if (field.key == "ts")
            t = time_of(field.value);
    }
    return t;
}

}  // namespace tovira::journal
