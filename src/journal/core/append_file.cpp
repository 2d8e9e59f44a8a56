#include "append_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tovira::journal {

namespace {

int open_retrying(const char *path, int flags) {
    int fd;
    do {
        fd = ::open(path, flags | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Holds an exclusive advisory lock on a file for its lifetime.
class FileLock {
public:
    explicit FileLock(int fd) : fd_(fd) {}
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;
    ~FileLock() {
        if (locked_)
            ::flock(fd_, LOCK_UN);
    }
    // A file system without such locks still gets the line, unlocked.
    void lock() {
        int rc;
        do {
            rc = ::flock(fd_, LOCK_EX);
        } while (rc != 0 && errno == EINTR);
        locked_ = rc == 0;
    }

private:
    int fd_;
    bool locked_ = false;
};

}  // namespace

int AppendFile::open(const char *path) {
    // Read access is only needed to look at the last byte; a file that may be
    // written but not read is still appended to, just without that check.
    int fd = open_retrying(path, O_RDWR);
    readable_ = fd >= 0;
    if (fd < 0 && errno == EACCES)
        fd = open_retrying(path, O_WRONLY);
    if (fd < 0)
        return errno;
    fd_ = UniqueFd(fd);
    return 0;
}

int AppendFile::ends_without_line_feed(bool &missing) const {
    missing = false;
    if (!readable_)
        return 0;
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode) || st.st_size == 0)
        return 0;
    char last = 0;
    ssize_t got;
    do {
        got = ::pread(fd_.get(), &last, 1, st.st_size - 1);
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        return errno;
    missing = got == 1 && last != '\n';
    return 0;
}

int AppendFile::append_line(std::string_view text) {
    // Another process may be in the middle of its own write; looking at the
    // last byte then would see half its line. Writers of the journal take
    // this lock so the check and the write are one step for all of them.
    FileLock exclusive(fd_.get());
    exclusive.lock();
    bool missing = false;
    if (int err = ends_without_line_feed(missing))
        return err;
    std::string out;
    out.reserve(text.size() + 2);
    if (missing)
        out.push_back('\n');
    out.append(text);
    out.push_back('\n');
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t put = ::write(fd_.get(), out.data() + done, out.size() - done);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        done += static_cast<std::size_t>(put);
    }
    return 0;
}

}  // namespace tovira::journal
