#include "append_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tovira::journal {

namespace {

// Holds an exclusive advisory lock on a file until it goes out of scope.
class FileLock {
public:
    explicit FileLock(int fd) : fd_(fd) {}
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() {
        if (locked_) ::flock(fd_, LOCK_UN);
    }
    // One attempt; returns 0 or the errno of flock().
    int try_lock() {
        if (::flock(fd_, LOCK_EX) == 0) {
            locked_ = true;
            return 0;
        }
        return errno;
    }

private:
    int fd_;
    bool locked_ = false;
};

}  // namespace

int AppendFile::open_retrying(const char* path, int flags, int& fd) const {
    // No link is followed at the journal's own file name, and a FIFO planted
    // there must not hold the open (and the journal's lock) until a reader
    // comes; O_NONBLOCK changes nothing for the regular file that remains.
    flags |= O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    while ((fd = ::open(path, flags, 0666)) < 0) {
        if (errno != EINTR || !go_on_after_interrupt()) return errno;
    }
    return 0;
}

int AppendFile::open(const char* path) {
    // Read access is only needed to look at the last byte; a file that may be
    // written but not read is still appended to, just without that check.
    int fd = -1;
    int err = open_retrying(path, O_RDWR, fd);
    readable_ = err == 0;
    if (err == EACCES) err = open_retrying(path, O_WRONLY, fd);
    if (err) return err;
    fd_ = UniqueFd(fd);
    path_ = path;
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) {
        err = errno;
        fd_.close();
        return err;
    }
    if (!S_ISREG(st.st_mode)) {
        fd_.close();
        return not_a_regular_file;
    }
    return 0;
}

int AppendFile::ends_without_line_feed(bool& missing) const {
    missing = false;
    if (!readable_) return 0;
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) return errno;
    if (st.st_size == 0) return 0;
    char last = 0;
    ssize_t got;
    while ((got = ::pread(fd_.get(), &last, 1, st.st_size - 1)) < 0) {
        if (errno != EINTR || !go_on_after_interrupt()) return errno;
    }
    missing = got == 1 && last != '\n';
    return 0;
}

int AppendFile::write_all(const std::string& out) const {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t put = ::write(fd_.get(), out.data() + done, out.size() - done);
        if (put >= 0) {
            done += static_cast<std::size_t>(put);
            continue;
        }
        if (errno != EINTR) return errno;
        // Once part of the line is in the file, the rest follows whatever the
        // signal asks: a cut line would damage the line after it too.
        if (!go_on_after_interrupt() && done == 0) return EINTR;
    }
    return 0;
}

bool AppendFile::replaced() const {
    struct stat held, named;
    if (::fstat(fd_.get(), &held) != 0) return false;
    if (held.st_nlink == 0) return true;
    // A file with another name left (a backup link) keeps a link count when
    // its name is taken away or given to a new file, as a prune does.
    if (::lstat(path_.c_str(), &named) != 0) return errno == ENOENT || errno == ENOTDIR;
    return named.st_dev != held.st_dev || named.st_ino != held.st_ino;
}

int AppendFile::append_line(std::string_view text, bool& unlinked) {
    unlinked = false;
    // Another process may be in the middle of its own write; looking at the
    // last byte then would see half its line. Writers of the journal take
    // this lock so the check and the write are one step for all of them.
    FileLock exclusive(fd_.get());
    for (int err; (err = exclusive.try_lock()) != 0;) {
        // A file system without such locks still gets the line, unlocked.
        if (err != EINTR) break;
        if (!go_on_after_interrupt()) return EINTR;
    }
    // Whoever replaces the file under this lock (a prune) has already put
    // another at the name: a line written here would be lost with this one.
    if (replaced()) {
        unlinked = true;
        return 0;
    }
    bool missing = false;
    if (int err = ends_without_line_feed(missing)) return err;
    std::string out;
    out.reserve(text.size() + 2);
    if (missing) out.push_back('\n');
    out.append(text);
    out.push_back('\n');
    if (int err = write_all(out)) return err;
    // Removed meanwhile by someone who does not take the lock: nobody can
    // read the line. A file moved away with its folder keeps it, once.
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) return errno;
    unlinked = st.st_nlink == 0;
    return 0;
}

}  // namespace tovira::journal
