#include "reverse_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tovira::journal {

namespace {

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads up to `size` bytes at `offset`, retrying interrupted and partial
// reads. Returns the count read (short only at end of file) or -errno.
long long pread_full(int fd, char *dst, std::size_t size, unsigned long long offset) {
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

}  // namespace

std::string_view strip_ascii_space(std::string_view text) {
    std::size_t first = 0, last = text.size();
    while (first < last && is_ascii_space(text[first]))
        ++first;
    while (last > first && is_ascii_space(text[last - 1]))
        --last;
    return text.substr(first, last - first);
}

ReverseReader::ReverseReader(std::size_t block) : block_(block == 0 ? 1 : block) {}

int ReverseReader::open(const char *path) {
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno;
    UniqueFd owned(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return errno;
    if (S_ISDIR(st.st_mode))
        return EISDIR;
    off_t size = ::lseek(fd, 0, SEEK_END);
    if (size < 0)
        return errno;
    pos_ = static_cast<unsigned long long>(size);
    fd_ = std::move(owned);
    return 0;
}

ReverseReader::Step ReverseReader::next(std::string_view &line) {
    while (!finished_) {
        const char *base = buf_.get();
        std::size_t searched = end_ - start_ - clean_;
        // Only the part not yet known to be free of line feeds is searched,
        // so a long line assembled over many blocks is scanned once.
        const void *nl = searched ? ::memrchr(base + start_, '\n', searched) : nullptr;
        if (nl) {
            std::size_t at = static_cast<const char *>(nl) - base;
            std::string_view piece(base + at + 1, end_ - at - 1);
            end_ = at;
            clean_ = 0;
            piece = strip_ascii_space(piece);
            if (!piece.empty()) {
                line = piece;
                return Step::line;
            }
            continue;
        }
        clean_ = end_ - start_;
        if (pos_ > 0)
            return Step::need_block;
        // Everything is read: what is left is the first line of the file.
        finished_ = true;
        std::string_view first = strip_ascii_space(std::string_view(base + start_, end_ - start_));
        end_ = start_;
        fd_.close();
        if (!first.empty()) {
            line = first;
            return Step::line;
        }
    }
    fd_.close();
    return Step::end;
}

void ReverseReader::make_room(std::size_t step) {
    std::size_t pending = end_ - start_;
    if (start_ >= step)
        return;
    if (cap_ >= step + pending) {
        std::memmove(buf_.get() + cap_ - pending, buf_.get() + start_, pending);
    } else {
        std::size_t cap = std::max(step + pending, cap_ * 2);
        std::unique_ptr<char[]> grown(new char[cap]);
        if (pending)
            std::memcpy(grown.get() + cap - pending, buf_.get() + start_, pending);
        buf_ = std::move(grown);
        cap_ = cap;
    }
    start_ = cap_ - pending;
    end_ = cap_;
}

int ReverseReader::read_block() {
    if (!fd_.valid() || pos_ == 0)
        return 0;
    std::size_t step = static_cast<std::size_t>(std::min<unsigned long long>(block_, pos_));
    pos_ -= step;
    make_room(step);
    char *dst = buf_.get() + start_ - step;
    long long got = pread_full(fd_.get(), dst, step, pos_);
    if (got < 0) {
        close();
        return static_cast<int>(-got);
    }
    // A file cut short since it was opened yields fewer bytes; they still
    // precede what was read before.
    std::size_t n = static_cast<std::size_t>(got);
    if (n < step)
        std::memmove(buf_.get() + start_ - n, dst, n);
    start_ -= n;
    return 0;
}

void ReverseReader::close() {
    finished_ = true;
    fd_.close();
    buf_.reset();
    cap_ = start_ = end_ = clean_ = 0;
}

}  // namespace tovira::journal
