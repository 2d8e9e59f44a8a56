#include "json_line.hpp"

#include <charconv>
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

// Whether the raw key (the text after its opening quote) is "ts"; nullopt
// for a key with escapes, which might spell "ts" too.
std::optional<bool> raw_key_is_ts(const char* raw) {
    if (raw[0] == 't' && raw[1] == 's' && raw[2] == '"') return true;
    for (const char* c = raw; *c != '"'; ++c) {
        if (*c == '\\') return std::nullopt;
    }
    return false;
}

// Digits of a number token before its exponent, leading zeros included.
std::size_t mantissa_digits(std::string_view token) {
    std::size_t digits = 0;
    for (char c : token) {
        if (c == 'e' || c == 'E') break;
        digits += c >= '0' && c <= '9';
    }
    return digits;
}

std::optional<RecordTime> peeked_time(simdjson::ondemand::value value) {
    using simdjson::ondemand::json_type;
    using simdjson::ondemand::number_type;
    RecordTime t;
    json_type type;
    if (value.type().get(type) != simdjson::SUCCESS) return std::nullopt;
    if (type == json_type::boolean) {
        bool b;
        if (value.get_bool().get(b) != simdjson::SUCCESS) return std::nullopt;
        t.kind = RecordTime::Kind::boolean;
        t.i = b ? 1 : 0;
        return t;
    }
    if (type != json_type::number) return t;  // no time (if the line is valid at all)
    number_type kind;
    if (value.get_number_type().get(kind) != simdjson::SUCCESS) return std::nullopt;
    // Each number is read by its own accessor: get_number() of simdjson 3.0
    // gives 0 for a float of more than 19 significant digits.
    switch (kind) {
        case number_type::signed_integer:
            t.kind = RecordTime::Kind::int64;
            return value.get_int64().get(t.i) == simdjson::SUCCESS ? std::optional(t)
                                                                   : std::nullopt;
        case number_type::unsigned_integer:
            t.kind = RecordTime::Kind::uint64;
            return value.get_uint64().get(t.u) == simdjson::SUCCESS ? std::optional(t)
                                                                    : std::nullopt;
        case number_type::floating_point_number:
            // Its On-Demand float reading is wrong past 19 significant digits
            // too; those are left to the full parse.
            if (mantissa_digits(value.raw_json_token()) > 19) return std::nullopt;
            t.kind = RecordTime::Kind::real;
            return value.get_double().get(t.d) == simdjson::SUCCESS ? std::optional(t)
                                                                    : std::nullopt;
        default:
            return std::nullopt;
    }
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

const char* skip_digits(const char* p, const char* end) {
    while (p < end && is_digit(*p)) ++p;
    return p;
}

// The end of the JSON number that starts at `p`, or nullptr when none does.
const char* json_number_end(const char* p, const char* end, bool& integral) {
    integral = true;
    if (p < end && *p == '-') ++p;
    if (p == end || !is_digit(*p)) return nullptr;
    p = *p == '0' ? p + 1 : skip_digits(p, end);
    if (p < end && *p == '.') {
        integral = false;
        const char* digits = ++p;
        if ((p = skip_digits(p, end)) == digits) return nullptr;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        integral = false;
        if (++p < end && (*p == '+' || *p == '-')) ++p;
        const char* digits = p;
        if ((p = skip_digits(p, end)) == digits) return nullptr;
    }
    return p;
}

// Whether [p, end) holds "ts" in quotes, or a \u escape that could spell a
// key "ts" otherwise. Sixteen places at a time: the library searches
// (memmem, string_view::find) stop at each of the line's many quotation marks.
bool may_name_ts(const char* p, const char* end) {
    using bytes16 = unsigned char __attribute__((vector_size(16)));
    auto load = [](const char* at) {
        bytes16 v;
        std::memcpy(&v, at, sizeof v);
        return v;
    };
    for (; end - p >= 19; p += 16) {
        bytes16 a = load(p), b = load(p + 1), c = load(p + 2), d = load(p + 3);
        bytes16 hit =
            ((a == '"') & (b == 't') & (c == 's') & (d == '"')) | ((a == '\\') & (b == 'u'));
        std::uint64_t half[2];
        std::memcpy(half, &hit, sizeof half);
        if (half[0] | half[1]) return true;
    }
    for (; end - p >= 2; ++p) {
        if ((p[0] == '\\' && p[1] == 'u') || (end - p >= 4 && std::memcmp(p, "\"ts\"", 4) == 0))
            return true;
    }
    return false;
}

// The journal writes "ts" as the first member: {"ts": <number>, ...}. When
// nothing later in the line can be another "ts" key (no "ts" in quotes and
// no \u escape that could spell one), that number is the record's time.
// nullopt sends the line to the full reader.
std::optional<RecordTime> leading_time(std::string_view line) {
    constexpr std::string_view head = "{\"ts\": ";
    if (!line.starts_with(head)) return std::nullopt;
    const char *start = line.data() + head.size(), *end = line.data() + line.size();
    bool integral;
    const char* stop = json_number_end(start, end, integral);
    if (!stop || stop == end || (*stop != ',' && *stop != '}')) return std::nullopt;
    if (may_name_ts(stop, end)) return std::nullopt;
    RecordTime t;
    if (integral) {
        // Up to 18 digits always fit; longer integers take the full reader.
        if (stop - start > (*start == '-' ? 19 : 18)) return std::nullopt;
        t.kind = RecordTime::Kind::int64;
        std::from_chars(start, stop, t.i);
        return t;
    }
    // from_chars rounds correctly, as the host does; out of range (where the
    // host gives inf or 0.0) is left to the full reader.
    auto [ptr, ec] = std::from_chars(start, stop, t.d);
    if (ec != std::errc() || ptr != stop) return std::nullopt;
    t.kind = RecordTime::Kind::real;
    return t;
}

}  // namespace

JsonLineParser::JsonLineParser() {
    // A typical record fits; longer lines grow the parsers on demand.
    if (parser_.allocate(initial_capacity, max_depth) != simdjson::SUCCESS ||
        peeker_.allocate(initial_capacity, max_depth) != simdjson::SUCCESS)
        throw std::bad_alloc();
}

std::string_view JsonLineParser::padded_copy(std::string_view line) {
    std::size_t need = line.size() + simdjson::SIMDJSON_PADDING;
    if (need > buf_.size()) {
        std::size_t cap = buf_.size() ? buf_.size() : 1024;
        while (cap < need) cap *= 2;
        buf_ = ByteBuffer();  // the old copy goes first: it is never needed again
        buf_ = ByteBuffer(cap);
    }
    std::memcpy(buf_.get(), line.data(), line.size());
    std::memset(buf_.get() + line.size(), ' ', simdjson::SIMDJSON_PADDING);
    return {buf_.get(), line.size()};
}

JsonLineParser::Verdict JsonLineParser::parse(std::string_view line) {
    // The host's reader refuses text that starts with a byte-order mark.
    if (line.substr(0, utf8_bom.size()) == utf8_bom) return Verdict::in_doubt;
    std::string_view text = padded_copy(line);
    // Every simdjson error (invalid UTF-8, lone surrogate escapes, integers
    // beyond 64 bits, numbers out of double range, NaN and Infinity words,
    // nesting past max_depth, ...) leaves the line to the host.
    auto parsed = parser_.parse(text.data(), text.size(), false);
    if (parsed.error() != simdjson::SUCCESS) return Verdict::in_doubt;
    root_ = parsed.value_unsafe();
    return root_.is_object() ? Verdict::object : Verdict::not_object;
}

std::size_t JsonLineParser::keep() {
    if (kept_count_ == kept_.size()) kept_.emplace_back();
    // The parser goes on with a spare document; the parsed one stays intact.
    std::swap(parser_.doc, kept_[kept_count_]);
    root_ = simdjson::dom::element();
    return kept_count_++;
}

void JsonLineParser::trim() noexcept {
    constexpr std::size_t spare_documents = 128;
    kept_count_ = 0;
    if (kept_.size() > spare_documents) kept_.resize(spare_documents);
    // The parsers and documents grow to the longest line met, at several
    // bytes per byte of it; one giant line must not stay resident for the
    // rest of the thread's life. Shrinking allocates a little; should that
    // fail, the next parse grows the buffers again or leaves the line to the
    // host.
    for (simdjson::dom::document& doc : kept_) {
        if (doc.capacity() > spare_capacity) doc = simdjson::dom::document();
    }
    if (parser_.doc.capacity() > spare_capacity) parser_.doc = simdjson::dom::document();
    if (parser_.capacity() > spare_capacity) (void)parser_.allocate(initial_capacity, max_depth);
    if (peeker_.capacity() > spare_capacity) (void)peeker_.allocate(initial_capacity, max_depth);
    if (buf_.size() > spare_capacity) buf_.reset();
}

std::optional<RecordTime> JsonLineParser::peek_time(std::string_view line) {
    if (std::optional<RecordTime> t = leading_time(line)) return t;
    std::string_view text = padded_copy(line);
    simdjson::padded_string_view padded(text.data(), text.size(),
                                        text.size() + simdjson::SIMDJSON_PADDING);
    simdjson::ondemand::document doc;
    simdjson::ondemand::object object;
    if (peeker_.iterate(padded).get(doc) != simdjson::SUCCESS ||
        doc.get_object().get(object) != simdjson::SUCCESS)
        return std::nullopt;
    RecordTime t;
    for (auto field : object) {
        if (field.error() != simdjson::SUCCESS) return std::nullopt;
        std::optional<bool> is_ts = raw_key_is_ts(field.value_unsafe().key().raw());
        if (!is_ts) return std::nullopt;
        if (!*is_ts) continue;  // the value is skipped by the iteration
        std::optional<RecordTime> peeked = peeked_time(field.value_unsafe().value());
        if (!peeked) return std::nullopt;
        t = *peeked;
    }
    return t;
}

RecordTime JsonLineParser::time() const {
    RecordTime t;
    simdjson::dom::object object;
    if (root_.get(object) != simdjson::SUCCESS) return t;
    for (auto field : object) {
        if (field.key == "ts") t = time_of(field.value);
    }
    return t;
}

}  // namespace tovira::journal
