#include "reverse_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tovira::journal {

namespace {

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The last line feed in [lo, hi), or null. `high` gets the high bits of the
// bytes after it ORed in, so the caller learns whether they are all ASCII
// from the same pass.
const char* find_last_line_feed(const char* lo, const char* hi, bool& high) {
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n');
    __m128i seen = _mm_setzero_si128();
    auto mask = [](__m128i v) {
        return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(v)));
    };
    while (hi - lo >= 64) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi - 64));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi - 48));
        __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi - 32));
        __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi - 16));
        __m128i any_lf = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(a, lf), _mm_cmpeq_epi8(b, lf)),
                                      _mm_or_si128(_mm_cmpeq_epi8(c, lf), _mm_cmpeq_epi8(d, lf)));
        if (_mm_movemask_epi8(any_lf)) {
            // Bit i of these stands for the byte at hi - 64 + i.
            std::uint64_t at = mask(_mm_cmpeq_epi8(a, lf)) | mask(_mm_cmpeq_epi8(b, lf)) << 16 |
                               mask(_mm_cmpeq_epi8(c, lf)) << 32 |
                               mask(_mm_cmpeq_epi8(d, lf)) << 48;
            std::uint64_t top = mask(a) | mask(b) << 16 | mask(c) << 32 | mask(d) << 48;
            int last = 63 - __builtin_clzll(at);
            high = high || _mm_movemask_epi8(seen) != 0 || (top >> last) != 0;
            return hi - 64 + last;
        }
        seen = _mm_or_si128(seen, _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d)));
        hi -= 64;
    }
    while (hi - lo >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi - 16));
        unsigned at = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)));
        if (at) {
            int last = 31 - __builtin_clz(at);
            high = high || _mm_movemask_epi8(seen) != 0 || (mask(v) >> last) != 0;
            return hi - 16 + last;
        }
        seen = _mm_or_si128(seen, v);
        hi -= 16;
    }
    high = high || _mm_movemask_epi8(seen) != 0;
#endif
    while (hi > lo) {
        --hi;
        if (*hi == '\n') return hi;
        high = high || (static_cast<unsigned char>(*hi) & 0x80);
    }
    return nullptr;
}

}  // namespace

std::string_view strip_ascii_space(std::string_view text) {
    std::size_t first = 0, last = text.size();
    while (first < last && is_ascii_space(text[first])) ++first;
    while (last > first && is_ascii_space(text[last - 1])) --last;
    return text.substr(first, last - first);
}

ReverseReader::ReverseReader(std::size_t block) : block_(block == 0 ? 1 : block) {}

int ReverseReader::open(const char* path, bool follow_links) {
    // O_NONBLOCK: opening a FIFO for reading would wait for a writer.
    // O_NOCTTY: a terminal device never becomes the process's own.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow_links ? 0 : O_NOFOLLOW);
    int fd = ::open(path, flags);
    if (fd < 0) return errno;
    UniqueFd owned(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    // Reading backwards needs a file that can be read at any offset and
    // whose size is its data: a pipe, a socket or a device is none of that.
    if (!S_ISREG(st.st_mode)) return ESPIPE;
    size_ = pos_ = static_cast<unsigned long long>(st.st_size);
    fd_ = std::move(owned);
    return 0;
}

ReverseReader::Step ReverseReader::next(std::string_view& line) {
    while (!finished_) {
        const char* base = buf_.get();
        std::size_t searched = end_ - start_ - clean_;
        // Only the part not yet known to be free of line feeds is searched,
        // so a long line assembled over many blocks is scanned once.
        bool high = clean_high_;
        const char* nl = find_last_line_feed(base + start_, base + start_ + searched, high);
        if (nl) {
            std::size_t at = nl - base;
            std::string_view piece(base + at + 1, end_ - at - 1);
            end_ = at;
            clean_ = 0;
            clean_high_ = false;
            piece = strip_ascii_space(piece);
            if (!piece.empty()) {
                line = piece;
                line_ascii_ = !high;
                return Step::line;
            }
            continue;
        }
        clean_ = end_ - start_;
        clean_high_ = high;
        if (pos_ > 0) return Step::need_block;
        // Everything is read: what is left is the first line of the file.
        finished_ = true;
        std::string_view first = strip_ascii_space(std::string_view(base + start_, end_ - start_));
        end_ = start_;
        fd_.close();
        if (!first.empty()) {
            line = first;
            line_ascii_ = !high;
            return Step::line;
        }
    }
    fd_.close();
    return Step::end;
}

void ReverseReader::make_room(std::size_t step) {
    std::size_t pending = end_ - start_;
    std::size_t need = step + pending;
    // A buffer grown for one long line is given back once that line is out,
    // so the reader holds one block plus the line being assembled.
    bool oversized = cap_ / 4 > need && cap_ / 4 > block_;
    if (start_ >= step && !oversized) return;
    if (cap_ >= need && !oversized) {
        std::memmove(buf_.get() + cap_ - pending, buf_.get() + start_, pending);
    } else {
        std::size_t cap = oversized ? 2 * need : std::max(need, cap_ * 2);
        ByteBuffer moved(cap);
        if (pending) std::memcpy(moved.get() + cap - pending, buf_.get() + start_, pending);
        buf_ = std::move(moved);
        cap_ = cap;
    }
    start_ = cap_ - pending;
    end_ = cap_;
}

int ReverseReader::read_block() {
    if (!fd_.valid() || pos_ == 0) return 0;
    if (step_ == 0) {
        step_ = static_cast<std::size_t>(std::min<unsigned long long>(block_, pos_));
        got_ = again_ = 0;
        make_room(step_);
        // The file's bytes right after the block are known already: the
        // start of the line that the block completes, then its line feed.
        // They are read again with the block and must not have changed.
        std::size_t pending = end_ - start_;
        recheck_ = std::min(pending, reread_.size() - 1);
        recheck_lf_ = pending == recheck_ && pos_ + pending < size_;
    }
    const std::size_t total = step_ + recheck_ + recheck_lf_;
    char* dst = buf_.get() + start_ - step_;
    const unsigned long long offset = pos_ - step_;
    while (got_ < total) {
        iovec parts[2];
        int count = 0;
        if (got_ < step_) parts[count++] = {dst + got_, step_ - got_};
        std::size_t again = got_ > step_ ? got_ - step_ : 0;
        if (total > step_) parts[count++] = {reread_.data() + again, total - step_ - again};
        ssize_t n = ::preadv(fd_.get(), parts, count, static_cast<off_t>(offset + got_));
        if (n < 0) {
            if (errno == EINTR) return EINTR;  // the block stays half read; the next call goes on
            int err = errno;
            close();
            return err;
        }
        got_ += static_cast<std::size_t>(n);
        // Every byte asked for lay below the size the file had when it was
        // opened: a short read means it was cut since. Read on, the rest could
        // come from what was written after the cut, joined to what came before.
        if (got_ < total) break;
    }
    if (got_ == total && step_ > 0) {
        // A read of a regular file is not atomic against a write of it: one
        // that raced a rewrite of the same bytes in place can come back with
        // part of each, a line that was never written. The block is read a
        // second time and taken only if both reads agree.
        if (twice_.size() < step_) twice_ = ByteBuffer(std::max(step_, block_));
        while (again_ < step_) {
            ssize_t n = ::pread(fd_.get(), twice_.get() + again_, step_ - again_,
                                static_cast<off_t>(offset + again_));
            if (n < 0) {
                if (errno == EINTR) return EINTR;
                int err = errno;
                close();
                return err;
            }
            if (n == 0) break;
            again_ += static_cast<std::size_t>(n);
        }
    }
    bool changed = got_ < total || again_ < step_ ||
                   std::memcmp(twice_.get(), dst, step_) != 0 ||
                   std::memcmp(reread_.data(), buf_.get() + start_, recheck_) != 0 ||
                   (recheck_lf_ && reread_[recheck_] != '\n');
    if (changed) {
        // The file was cut (and perhaps refilled) since it was opened: a line
        // joined across the change was never written. What was handed out
        // before stands; the iteration ends here.
        close();
        return 0;
    }
    pos_ = offset;
    start_ -= step_;
    step_ = 0;
    return 0;
}

void ReverseReader::close() {
    finished_ = true;
    fd_.close();
    buf_.reset();
    twice_.reset();
    cap_ = start_ = end_ = clean_ = step_ = got_ = again_ = 0;
    clean_high_ = false;
}

}  // namespace tovira::journal
