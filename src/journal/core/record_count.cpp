#include "record_count.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "reverse_reader.hpp"
#include "unique_fd.hpp"

namespace tovira::journal {

namespace {

// Containers nested deeper than this are left to the host, whose reader may
// run out of recursion depth on them.
constexpr std::size_t max_depth = 32;

// The host reads an integer from text only up to a configurable number of
// digits (640 at the lowest); longer ones are left to it.
constexpr std::ptrdiff_t max_int_chars = 640;

constexpr std::size_t read_chunk = std::size_t{1} << 20;

// Files from this size on are counted in two halves at once.
constexpr std::uint64_t parallel_from = std::uint64_t{8} << 20;

// Bytes that end a run of plain string characters: the quotation mark, the
// backslash and the control characters, which the host's strict reader refuses.
constexpr std::array<bool, 256> string_stops = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c)
        t[c] = true;
    t['"'] = true;
    t['\\'] = true;
    return t;
}();

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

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
        : p_(reinterpret_cast<const unsigned char *>(text.data())), end_(p_ + text.size()) {}

    Outcome record(LineFacts &facts);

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
        const unsigned char *p = p_;
        while (p < end_ && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
            ++p;
        p_ = p;
    }
    bool at(unsigned char c) const { return p_ < end_ && *p_ == c; }

    // Moves over whole blocks of 16 string bytes that hold no stop byte.
    void skip_plain_string_bytes() {
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        const __m128i control_max = _mm_set1_epi8(0x1f);
        const unsigned char *p = p_;
        while (end_ - p >= 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
            __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, control_max), control_max);
            __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                        control);
            if (unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(stop))) {
                p_ = p + __builtin_ctz(bits);
                return;
            }
            p += 16;
        }
        p_ = p;
#endif
    }

    const unsigned char *p_;
    const unsigned char *end_;
    Kind kind_ = Kind::null;  // of the value read last
    bool escaped_ = false;    // the string read last holds a backslash escape
};

Scanner::Outcome Scanner::record(LineFacts &facts) {
    if (!at('{'))
        return Outcome::bad;  // not an object, whatever else it may be
    ++p_;
    skip_space();
    if (at('}')) {
        ++p_;
    } else {
        for (;;) {
            if (!at('"'))
                return Outcome::bad;
            const unsigned char *key = p_ + 1;
            if (Outcome r = string(); r != Outcome::ok)
                return r;
            // An escaped key may read as "ts" or "verdict".
            if (escaped_)
                return Outcome::doubt;
            std::string_view name(reinterpret_cast<const char *>(key),
                                  static_cast<std::size_t>(p_ - 1 - key));
            skip_space();
            if (!at(':'))
                return Outcome::bad;
            ++p_;
            skip_space();
            const unsigned char *start = p_;
            if (Outcome r = value(1); r != Outcome::ok)
                return r;
            // The host keeps the last of duplicate keys, so the last one decides.
            if (name == "ts") {
                facts.timed = kind_ == Kind::number || kind_ == Kind::boolean;
            } else if (name == "verdict") {
                if (kind_ != Kind::string) {
                    facts.verdict = RecordVerdict::other;
                } else if (escaped_) {
                    return Outcome::doubt;
                } else {
                    std::string_view text(reinterpret_cast<const char *>(start + 1),
                                          static_cast<std::size_t>(p_ - start - 2));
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
            if (!at('}'))
                return Outcome::bad;
            ++p_;
            break;
        }
    }
    skip_space();
    return p_ == end_ ? Outcome::ok : Outcome::bad;
}

Scanner::Outcome Scanner::value(std::size_t depth) {
    if (p_ == end_)
        return Outcome::bad;
    switch (*p_) {
    case '{':
    case '[': {
        if (depth + 1 > max_depth)
            return Outcome::doubt;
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
        if (p_ + 1 < end_ && p_[1] == 'I')
            return word("-Infinity", Kind::number);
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
        if (!at('"'))
            return Outcome::bad;
        if (Outcome r = string(); r != Outcome::ok)
            return r;
        skip_space();
        if (!at(':'))
            return Outcome::bad;
        ++p_;
        skip_space();
        if (Outcome r = value(depth); r != Outcome::ok)
            return r;
        skip_space();
        if (at(',')) {
            ++p_;
            skip_space();
            continue;
        }
        if (!at('}'))
            return Outcome::bad;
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
        if (Outcome r = value(depth); r != Outcome::ok)
            return r;
        skip_space();
        if (at(',')) {
            ++p_;
            skip_space();
            continue;
        }
        if (!at(']'))
            return Outcome::bad;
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
        const unsigned char *p = p_;
        while (p < end_ && !string_stops[*p])
            ++p;
        p_ = p;
        if (p_ == end_)
            return Outcome::bad;
        unsigned char c = *p_;
        if (c == '"') {
            ++p_;
            return Outcome::ok;
        }
        if (c != '\\')
            return Outcome::bad;  // a raw control character
        escaped_ = true;
        if (p_ + 1 == end_)
            return Outcome::bad;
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
    const unsigned char *start = p_;
    if (*p_ == '-')
        ++p_;
    if (p_ == end_)
        return Outcome::bad;
    const unsigned char *p = p_;
    if (*p == '0') {
        ++p;
    } else if (is_digit(*p)) {
        while (p < end_ && is_digit(*p))
            ++p;
    } else {
        return Outcome::bad;
    }
    bool integer = true;
    if (end_ - p >= 2 && *p == '.' && is_digit(p[1])) {
        p += 2;
        while (p < end_ && is_digit(*p))
            ++p;
        integer = false;
    }
    if (p < end_ && (*p == 'e' || *p == 'E')) {
        const unsigned char *q = p + 1;
        if (q < end_ && (*q == '+' || *q == '-'))
            ++q;
        if (q < end_ && is_digit(*q)) {
            while (q < end_ && is_digit(*q))
                ++q;
            p = q;
            integer = false;
        }
    }
    p_ = p;
    if (integer && p - start > max_int_chars)
        return Outcome::doubt;
    return Outcome::ok;
}

inline Scanner::Outcome Scanner::word(std::string_view w, Kind kind) {
    kind_ = kind;
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0)
        return Outcome::bad;
    p_ += w.size();
    return Outcome::ok;
}

// Reads up to `size` bytes at `offset`, retrying interrupted and partial
// reads. Returns the count read (short only at end of file) or -errno.
long long pread_full(int fd, char *dst, std::size_t size, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t got = ::pread(fd, dst + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return -static_cast<long long>(errno);
        }
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<long long>(done);
}

void tally(std::string_view raw, std::uint64_t offset, HistoryCount &out) {
    std::string_view line = strip_ascii_space(raw);
    if (line.empty())
        return;
    offset += static_cast<std::uint64_t>(line.data() - raw.data());
    LineFacts facts = read_record_line(line);
    switch (facts.kind) {
    case LineKind::record:
        ++out.records;
        out.ng += facts.verdict == RecordVerdict::ng;
        out.error += facts.verdict == RecordVerdict::error;
        if (facts.timed) {
            if (out.first_timed.length == 0)
                out.first_timed = {offset, line.size()};
            out.last_timed = {offset, line.size()};
        }
        break;
    case LineKind::in_doubt:
        out.in_doubt.push_back({offset, line.size()});
        break;
    case LineKind::skipped:
        break;
    }
}

// Counts the lines in [begin, end) of `fd` into `out`; `begin` starts a line.
int count_range(int fd, std::uint64_t begin, std::uint64_t end, HistoryCount &out) {
    std::unique_ptr<char[]> buf(new char[read_chunk]);
    std::string carry;  // the start of a line that runs on into the next chunk
    std::uint64_t carry_offset = 0;
    std::uint64_t pos = begin;
    while (pos < end) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(read_chunk, end - pos));
        long long got = pread_full(fd, buf.get(), want, pos);
        if (got < 0)
            return static_cast<int>(-got);
        if (got == 0)
            break;  // the file shrank
        const char *lo = buf.get();
        const char *hi = lo + got;
        const char *line = lo;
        while (const char *lf = static_cast<const char *>(std::memchr(line, '\n', hi - line))) {
            if (!carry.empty()) {
                carry.append(line, lf);
                tally(carry, carry_offset, out);
                carry.clear();
            } else {
                tally(std::string_view(line, lf - line), pos + static_cast<std::uint64_t>(line - lo),
                      out);
            }
            line = lf + 1;
        }
        if (line < hi) {
            if (carry.empty())
                carry_offset = pos + static_cast<std::uint64_t>(line - lo);
            carry.append(line, hi);
        }
        pos += static_cast<std::uint64_t>(got);
    }
    if (!carry.empty())
        tally(carry, carry_offset, out);
    out.bytes += pos - begin;
    return 0;
}

// The offset just after the first line feed at or after `from`, or `end`.
int line_start_after(int fd, std::uint64_t from, std::uint64_t end, std::uint64_t &start) {
    char block[65536];
    for (std::uint64_t pos = from; pos < end;) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof block, end - pos));
        long long got = pread_full(fd, block, want, pos);
        if (got < 0)
            return static_cast<int>(-got);
        if (got == 0)
            break;
        if (const void *lf = std::memchr(block, '\n', static_cast<std::size_t>(got))) {
            start = pos + static_cast<std::uint64_t>(static_cast<const char *>(lf) - block) + 1;
            return 0;
        }
        pos += static_cast<std::uint64_t>(got);
    }
    start = end;
    return 0;
}

// Adds the count of the part of the file after `out`'s part.
void merge(HistoryCount &out, HistoryCount &&later) {
    out.records += later.records;
    out.ng += later.ng;
    out.error += later.error;
    if (out.first_timed.length == 0)
        out.first_timed = later.first_timed;
    if (later.last_timed.length != 0)
        out.last_timed = later.last_timed;
    out.in_doubt.insert(out.in_doubt.end(), later.in_doubt.begin(), later.in_doubt.end());
    out.bytes += later.bytes;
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

int count_history(const char *path, HistoryCount &out) {
    out = HistoryCount{};
    int fd;
    // Non-blocking, so that opening a FIFO cannot hang before it is refused.
    do {
        fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno;
    UniqueFd owned(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return errno;
    if (S_ISDIR(st.st_mode))
        return EISDIR;
    if (!S_ISREG(st.st_mode))
        return not_regular_file;
    const auto size = static_cast<std::uint64_t>(st.st_size);

    if (size < parallel_from)
        return count_range(fd, 0, size, out);
    // Two halves split after a line feed, so each holds whole lines; the second
    // is counted on a thread of its own.
    std::uint64_t split = 0;
    if (int err = line_start_after(fd, size / 2, size, split))
        return err;
    HistoryCount later;
    int later_err = 0;
    std::optional<std::thread> helper;
    try {
        helper.emplace([&] { later_err = count_range(fd, split, size, later); });
    } catch (const std::system_error &) {
        return count_range(fd, 0, size, out);  // no thread to be had: one pass
    }
    int err = count_range(fd, 0, split, out);
    helper->join();
    if (err || later_err)
        return err ? err : later_err;
    merge(out, std::move(later));
    return 0;
}

}  // namespace tovira::journal
