#include "record_line.hpp"

#include <array>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tovira::journal {

namespace {

// Containers nested deeper than this are left to the host, whose reader may
// run out of recursion depth on them.
constexpr std::size_t max_depth = 32;

// The host reads an integer from text only up to a configurable number of
// digits (640 at the lowest); longer ones are left to it.
constexpr std::ptrdiff_t max_int_chars = 640;

// Bytes that end a run of plain string characters: the quotation mark, the
// backslash and the control characters, which the host's strict reader refuses.
constexpr std::array<bool, 256> string_stops = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = true;
    t['"'] = true;
    t['\\'] = true;
    return t;
}();

bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

bool is_hex(unsigned char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A validating reader of one JSON text that accepts exactly what the host's
// json.loads accepts (NaN and the infinities included), as far as it can be
// sure of that; see Outcome::doubt.
class Scanner {
public:
    enum class Outcome { ok, bad, doubt };
    enum class Kind { string, number, boolean, null, container };

    explicit Scanner(std::string_view text)
        : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

    Outcome record(LineFacts& facts);

private:
    Outcome value(std::size_t depth);
    Outcome object(std::size_t depth);
    Outcome array(std::size_t depth);
    // Inlined into value(): most of a line's time goes to these small reads.
    [[gnu::always_inline]] Outcome string();
    [[gnu::always_inline]] Outcome number();
    [[gnu::always_inline]] Outcome word(std::string_view w, Kind kind);

    // The loops below work on a local copy of p_: stores through it could alias
    // the bytes read (they are chars), which would keep it out of a register.
    void skip_space() {
        const unsigned char* p = p_;
        while (p < end_ && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
        p_ = p;
    }
    bool at(unsigned char c) const { return p_ < end_ && *p_ == c; }

    // Moves over whole blocks of 16 string bytes that hold no stop byte.
    void skip_plain_string_bytes() {
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        const __m128i control_max = _mm_set1_epi8(0x1f);
        const unsigned char* p = p_;
        while (end_ - p >= 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, control_max), control_max);
            __m128i stop = _mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
            if (unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(stop))) {
                p_ = p + __builtin_ctz(bits);
                return;
            }
            p += 16;
        }
        p_ = p;
#endif
    }

    const unsigned char* p_;
    const unsigned char* end_;
    Kind kind_ = Kind::null;  // of the value read last
    bool escaped_ = false;    // the string read last holds a backslash escape
};

Scanner::Outcome Scanner::record(LineFacts& facts) {
    if (!at('{')) return Outcome::bad;  // not an object, whatever else it may be
    ++p_;
    skip_space();
    if (at('}')) {
        ++p_;
    } else {
        for (;;) {
            if (!at('"')) return Outcome::bad;
            const unsigned char* key = p_ + 1;
            if (Outcome r = string(); r != Outcome::ok) return r;
            // An escaped key may read as "ts" or "verdict".
            if (escaped_) return Outcome::doubt;
            std::string_view name(reinterpret_cast<const char*>(key),
                                  static_cast<std::size_t>(p_ - 1 - key));
            skip_space();
            if (!at(':')) return Outcome::bad;
            ++p_;
            skip_space();
            const unsigned char* start = p_;
            if (Outcome r = value(1); r != Outcome::ok) return r;
            // The host keeps the last of duplicate keys, so the last one decides.
            std::string_view number_text;
            if (kind_ == Kind::number)
                number_text = std::string_view(reinterpret_cast<const char*>(start),
                                               static_cast<std::size_t>(p_ - start));
            if (name == "ts") {
                facts.timed = kind_ == Kind::number || kind_ == Kind::boolean;
                facts.ts_number = number_text;
            } else if (name == "elapsed_ms") {
                facts.elapsed_number = number_text;
            } else if (name == "verdict") {
                facts.verdict_text = {};
                if (kind_ != Kind::string) {
                    facts.verdict = RecordVerdict::other;
                } else if (escaped_) {
                    return Outcome::doubt;
                } else {
                    std::string_view text(reinterpret_cast<const char*>(start + 1),
                                          static_cast<std::size_t>(p_ - start - 2));
                    facts.verdict_text = text;
                    facts.verdict = text == "NG"      ? RecordVerdict::ng
                                    : text == "ERROR" ? RecordVerdict::error
                                    : text == "OK"    ? RecordVerdict::ok
                                                      : RecordVerdict::other;
                }
            }
            skip_space();
            if (at(',')) {
                ++p_;
                skip_space();
                continue;
            }
            if (!at('}')) return Outcome::bad;
            ++p_;
            break;
        }
    }
    skip_space();
    return p_ == end_ ? Outcome::ok : Outcome::bad;
}

Scanner::Outcome Scanner::value(std::size_t depth) {
    if (p_ == end_) return Outcome::bad;
    switch (*p_) {
        case '{':
        case '[': {
            if (depth + 1 > max_depth) return Outcome::doubt;
            Outcome r = *p_ == '{' ? object(depth + 1) : array(depth + 1);
            kind_ = Kind::container;
            return r;
        }
        case '"':
            return string();
        case 't':
            return word("true", Kind::boolean);
        case 'f':
            return word("false", Kind::boolean);
        case 'n':
            return word("null", Kind::null);
        case 'N':
            return word("NaN", Kind::number);
        case 'I':
            return word("Infinity", Kind::number);
        case '-':
            if (p_ + 1 < end_ && p_[1] == 'I') return word("-Infinity", Kind::number);
            return number();
        default:
            return is_digit(*p_) ? number() : Outcome::bad;
    }
}

Scanner::Outcome Scanner::object(std::size_t depth) {
    ++p_;
    skip_space();
    if (at('}')) {
        ++p_;
        return Outcome::ok;
    }
    for (;;) {
        if (!at('"')) return Outcome::bad;
        if (Outcome r = string(); r != Outcome::ok) return r;
        skip_space();
        if (!at(':')) return Outcome::bad;
        ++p_;
        skip_space();
        if (Outcome r = value(depth); r != Outcome::ok) return r;
        skip_space();
        if (at(',')) {
            ++p_;
            skip_space();
            continue;
        }
        if (!at('}')) return Outcome::bad;
        ++p_;
        return Outcome::ok;
    }
}

Scanner::Outcome Scanner::array(std::size_t depth) {
    ++p_;
    skip_space();
    if (at(']')) {
        ++p_;
        return Outcome::ok;
    }
    for (;;) {
        if (Outcome r = value(depth); r != Outcome::ok) return r;
        skip_space();
        if (at(',')) {
            ++p_;
            skip_space();
            continue;
        }
        if (!at(']')) return Outcome::bad;
        ++p_;
        return Outcome::ok;
    }
}

// Bytes of 0x80 and more are taken as they come: the line is decoded with
// replacement before the host reads it, and inside a string any character
// (U+FFFD included) is allowed, while a replaced byte never swallows the
// quotation mark or backslash after it.
inline Scanner::Outcome Scanner::string() {
    kind_ = Kind::string;
    escaped_ = false;
    ++p_;
    for (;;) {
        skip_plain_string_bytes();
        const unsigned char* p = p_;
        while (p < end_ && !string_stops[*p]) ++p;
        p_ = p;
        if (p_ == end_) return Outcome::bad;
        unsigned char c = *p_;
        if (c == '"') {
            ++p_;
            return Outcome::ok;
        }
        if (c != '\\') return Outcome::bad;  // a raw control character
        escaped_ = true;
        if (p_ + 1 == end_) return Outcome::bad;
        switch (p_[1]) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                p_ += 2;
                break;
            case 'u':
                if (end_ - p_ < 6 || !is_hex(p_[2]) || !is_hex(p_[3]) || !is_hex(p_[4]) ||
                    !is_hex(p_[5]))
                    return Outcome::bad;
                p_ += 6;
                break;
            default:
                return Outcome::bad;
        }
    }
}

// The host's number syntax: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?
// A fraction or exponent without digits ends the number before it, and the
// character left over then fails the text, as with the host.
inline Scanner::Outcome Scanner::number() {
    kind_ = Kind::number;
    const unsigned char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_) return Outcome::bad;
    const unsigned char* p = p_;
    if (*p == '0') {
        ++p;
    } else if (is_digit(*p)) {
        while (p < end_ && is_digit(*p)) ++p;
    } else {
        return Outcome::bad;
    }
    bool integer = true;
    if (end_ - p >= 2 && *p == '.' && is_digit(p[1])) {
        p += 2;
        while (p < end_ && is_digit(*p)) ++p;
        integer = false;
    }
    if (p < end_ && (*p == 'e' || *p == 'E')) {
        const unsigned char* q = p + 1;
        if (q < end_ && (*q == '+' || *q == '-')) ++q;
        if (q < end_ && is_digit(*q)) {
            while (q < end_ && is_digit(*q)) ++q;
            p = q;
            integer = false;
        }
    }
    p_ = p;
    if (integer && p - start > max_int_chars) return Outcome::doubt;
    return Outcome::ok;
}

inline Scanner::Outcome Scanner::word(std::string_view w, Kind kind) {
    kind_ = kind;
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0)
        return Outcome::bad;
    p_ += w.size();
    return Outcome::ok;
}

}  // namespace

LineFacts read_record_line(std::string_view line) {
    LineFacts facts;
    switch (Scanner(line).record(facts)) {
        case Scanner::Outcome::ok:
            facts.kind = LineKind::record;
            return facts;
        case Scanner::Outcome::doubt:
            return {LineKind::in_doubt};
        case Scanner::Outcome::bad:
            break;
    }
    return {LineKind::skipped};
}

}  // namespace tovira::journal
