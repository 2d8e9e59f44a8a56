#include "atomic_file.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/core/unique_fd.hpp"

namespace soak::core {

namespace {

namespace fs = std::filesystem;

int sys_open_new(const fs::path& p) {
    return ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}
long sys_write(int fd, const char* p, std::size_t n) {
    return ::write(fd, p, n);
}
int sys_sync(int fd) {
    int rc = ::fsync(fd);
    // Some file systems (pipes, certain FUSE mounts) cannot sync; the data
    // is still written, so that is no reason to fail the replacement.
    if (rc < 0 && (errno == EINVAL || errno == ENOTSUP)) rc = 0;
    return rc;
}
void sys_unlink(const fs::path& p) {
    ::unlink(p.c_str());
}
int sys_rename(const fs::path& from, const fs::path& to) {
    return ::rename(from.c_str(), to.c_str());
}

using tovira::UniqueFd;

// Removes the temporary file unless the rename has consumed it.
class TempFile {
public:
    explicit TempFile(fs::path path) : path_(std::move(path)) {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (!path_.empty()) {
            int saved = errno;
            sys_unlink(path_);
            errno = saved;
        }
    }
    const fs::path& path() const noexcept { return path_; }
    void release() noexcept { path_.clear(); }

private:
    fs::path path_;
};

std::uint64_t random_tag() {
    static std::atomic<std::uint64_t> counter{0};
    thread_local std::mt19937_64 rng = [] {
        std::random_device rd;
        auto now = std::chrono::high_resolution_clock::now().time_since_epoch().count();
        std::seed_seq seq{rd(), rd(), static_cast<unsigned>(now), static_cast<unsigned>(now >> 32)};
        return std::mt19937_64(seq);
    }();
    return rng() ^ counter.fetch_add(0x9E3779B97F4A7C15ull);
}

// A hidden sibling of target. The name is cut so that the temporary name
// stays within the usual 255-byte limit even for a long target name.
fs::path temp_sibling(const fs::path& target) {
    auto base = target.filename().native();
    if (base.size() > 200) base.resize(200);
    char tag[24];
    std::snprintf(tag, sizeof tag, ".%016llx.tmp", static_cast<unsigned long long>(random_tag()));
    fs::path name = fs::path(decltype(base)(1, '.') + base);
    name += tag;
    auto dir = target.parent_path();
    return dir.empty() ? name : dir / name;
}

// Runs a system call, handing each interruption by a signal to on_interrupt;
// an empty one retries at once.
template <class Call>
auto retrying(const OnInterrupt& on_interrupt, Call call) {
    for (;;) {
        auto rc = call();
        if (rc >= 0 || errno != EINTR) return rc;
        if (on_interrupt && !on_interrupt()) {
            errno = EINTR;  // the handlers may have changed it
            return rc;
        }
    }
}

int write_all(int fd, std::string_view data, const OnInterrupt& on_interrupt) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        long n = retrying(on_interrupt, [&] { return sys_write(fd, p, left); });
        if (n < 0) return errno;
        if (n == 0) return EIO;
        p += n;
        left -= static_cast<std::size_t>(n);
        // A signal during a write that has moved some bytes ends it short
        // instead of with EINTR: hand it on before blocking again (on a full
        // pipe, possibly for ever), as the host's own buffered writer does.
        if (left > 0 && on_interrupt && !on_interrupt()) return EINTR;
    }
    return 0;
}

// How a write to the user's path is made.
enum class How {
    replace,           // a new file renamed over `path` (which may not exist yet)
    in_place,          // an existing FIFO, device or the like, opened through `path`
    truncate_in_place  // a regular file only the kernel can name, written as a plain write would
};

struct Destination {
    fs::path path;
    How how = How::replace;
};

constexpr int kMaxLinks = 40;  // the kernel's own limit before ELOOP

int read_link(const fs::path& link, std::size_t size_hint, std::string& target) {
    // st_size is only a hint: some file systems report 0, and the link may
    // be replaced by a longer one between the two calls.
    std::size_t size = size_hint < 64 ? 64 : size_hint + 1;
    for (;;) {
        target.resize(size);
        ssize_t n = ::readlink(link.c_str(), target.data(), size);
        if (n < 0) return errno;
        if (static_cast<std::size_t>(n) < size) {
            target.resize(static_cast<std::size_t>(n));
            return 0;
        }
        size *= 2;
    }
}

// Follows the chain of links at out by their text to the name a plain open
// would write to; `found` tells whether that name exists (with `st` its
// status) or is still to be created (a dangling link). A name that cannot
// even be looked at counts as missing: creating it reports the same error
// a plain open would. A relative link is read from the link's own
// directory, joined as it is, never normalised: "dir/../x" must go where the
// kernel sends it when dir is itself a link.
int follow_links(const fs::path& out, fs::path& path, struct stat& st, bool& found) {
    path = out;
    for (int hops = 0;; ++hops) {
        found = ::lstat(path.c_str(), &st) == 0;
        if (!found || !S_ISLNK(st.st_mode)) return 0;
        if (hops == kMaxLinks) return ELOOP;
        std::string target;
        if (int err = read_link(path, static_cast<std::size_t>(st.st_size), target)) {
            if (err == EINVAL) continue;  // no longer a link: look again
            return err;
        }
        if (target.empty()) return ENOENT;
        path = path.parent_path() / fs::path(target);
    }
}

// The kernel decides what out leads to; the links' text only decides where
// a replacement goes. The two differ for the kernel's own links (the ones
// in /proc/self/fd, behind /dev/stdout), whose text names no file: what
// they lead to is written as a plain write would.
int find_destination(const fs::path& out, Destination& dest) {
    struct stat reached;
    bool reachable = ::stat(out.c_str(), &reached) == 0;
    if (reachable && !S_ISREG(reached.st_mode)) {
        dest = {out, How::in_place};
        return 0;
    }
    struct stat st;
    bool found = false;
    int err = follow_links(out, dest.path, st, found);
    if (!reachable) {
        dest.how = How::replace;
        return err;
    }
    bool same_file =
        err == 0 && found && st.st_dev == reached.st_dev && st.st_ino == reached.st_ino;
    dest =
        same_file ? Destination{dest.path, How::replace} : Destination{out, How::truncate_in_place};
    return 0;
}

// Opens and writes what a write to path reaches, as a plain write would.
// For an existing FIFO or device, creation and truncation do not apply, so
// the open asks for neither: if a regular file was swapped in meanwhile it
// is left untouched and `changed` sends the caller round again, as does a
// node that vanished.
int write_in_place(const fs::path& path, bool truncate, std::string_view data,
                   const OnInterrupt& on_interrupt, bool& changed) {
    changed = false;
    int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC | (truncate ? O_TRUNC : 0);
    int fd = retrying(on_interrupt, [&] { return ::open(path.c_str(), flags); });
    if (fd < 0) {
        changed = errno == ENOENT;
        return errno;
    }
    UniqueFd file(fd);
    if (!truncate) {
        struct stat st;
        if (::fstat(fd, &st) < 0) return errno;
        if (S_ISREG(st.st_mode)) {
            changed = true;
            return 0;
        }
    }
    if (int err = write_all(fd, data, on_interrupt)) return err;
    return file.close();
}

// A rename is durable only once the directory holding the new name is on
// the device too.
int sync_directory(const fs::path& file, const OnInterrupt& on_interrupt) {
    fs::path dir = file.parent_path();
    if (dir.empty()) dir = ".";
    int fd = retrying(on_interrupt,
                      [&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    // A directory that may be written but not read (mode 0300) cannot be
    // opened for the sync. The new report is in place by now: that costs
    // durability only, and failing would report a write that happened as lost.
    if (fd < 0) return errno == EINTR ? EINTR : 0;
    UniqueFd directory(fd);
    if (retrying(on_interrupt, [&] { return sys_sync(directory.get()); }) < 0) return errno;
    return 0;
}

int replace_file(const fs::path& target, std::string_view data, const OnInterrupt& on_interrupt) {
    int fd = -1;
    fs::path temp_path;
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp_path = temp_sibling(target);
        fd = retrying(on_interrupt, [&] { return sys_open_new(temp_path); });
        if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) return errno;

    // Declared first so that it is destroyed last: the descriptor is closed
    // before the file is removed (Windows cannot remove an open file).
    TempFile temp(temp_path);
    UniqueFd file(fd);
    if (int err = write_all(file.get(), data, on_interrupt)) return err;
    if (retrying(on_interrupt, [&] { return sys_sync(file.get()); }) < 0) return errno;
    if (int err = file.close()) return err;
    if (sys_rename(temp.path(), target) < 0) return errno;
    temp.release();
    return sync_directory(target, on_interrupt);
}

}  // namespace

int write_file(const fs::path& out, std::string_view data, const OnInterrupt& on_interrupt) {
    // A node swapped between the look and the open sends us round again; a
    // path that keeps changing under us is given up on rather than replaced.
    for (int round = 0;; ++round) {
        Destination dest;
        if (int err = find_destination(out, dest)) return err;
        if (dest.how == How::replace) return replace_file(dest.path, data, on_interrupt);
        bool changed = false;
        int err = write_in_place(dest.path, dest.how == How::truncate_in_place, data, on_interrupt,
                                 changed);
        if (!changed) return err;
        if (round == 3) return err != 0 ? err : EAGAIN;
    }
}

}  // namespace soak::core
