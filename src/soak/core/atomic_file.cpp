#include "atomic_file.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace soak::core {

namespace {

namespace fs = std::filesystem;

#if defined(_WIN32)
int sys_open_new(const fs::path& p) {
    int fd = -1;
    errno_t err = ::_wsopen_s(&fd, p.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY,
                              _SH_DENYNO, _S_IREAD | _S_IWRITE);
    if (err != 0) errno = err;
    return fd;
}
long sys_write(int fd, const char* p, std::size_t n) {
    unsigned chunk = n > 0x40000000u ? 0x40000000u : static_cast<unsigned>(n);
    return ::_write(fd, p, chunk);
}
int sys_sync(int fd) { return ::_commit(fd); }
int sys_close(int fd) { return ::_close(fd); }
void sys_unlink(const fs::path& p) { ::_wunlink(p.c_str()); }
int sys_rename(const fs::path& from, const fs::path& to) {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return 0;
    switch (::GetLastError()) {
        case ERROR_ACCESS_DENIED: errno = EACCES; break;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: errno = ENOENT; break;
        default: errno = EIO; break;
    }
    return -1;
}
#else
int sys_open_new(const fs::path& p) {
    int fd;
    do {
        fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}
long sys_write(int fd, const char* p, std::size_t n) { return ::write(fd, p, n); }
int sys_sync(int fd) {
    int rc;
    do { rc = ::fsync(fd); } while (rc < 0 && errno == EINTR);
    // Some file systems (pipes, certain FUSE mounts) cannot sync; the data
    // is still written, so that is no reason to fail the replacement.
    if (rc < 0 && (errno == EINVAL || errno == ENOTSUP)) rc = 0;
    return rc;
}
// close() is not retried on EINTR: on Linux the descriptor is gone either way.
int sys_close(int fd) { return ::close(fd); }
void sys_unlink(const fs::path& p) { ::unlink(p.c_str()); }
int sys_rename(const fs::path& from, const fs::path& to) { return ::rename(from.c_str(), to.c_str()); }
#endif

// Owns a descriptor; close() reports the close error, the destructor ignores it.
class UniqueFd {
public:
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { if (fd_ >= 0) sys_close(fd_); }
    int get() const noexcept { return fd_; }
    int close() noexcept {
        int fd = fd_;
        fd_ = -1;
        return sys_close(fd) < 0 ? errno : 0;
    }

private:
    int fd_;
};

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

int write_all(int fd, std::string_view data) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        long n = sys_write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

int replace_file(const fs::path& target, std::string_view data) {
    int fd = -1;
    fs::path temp_path;
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp_path = temp_sibling(target);
        fd = sys_open_new(temp_path);
        if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) return errno;

    // Declared first so that it is destroyed last: the descriptor is closed
    // before the file is removed (Windows cannot remove an open file).
    TempFile temp(temp_path);
    UniqueFd file(fd);
    if (int err = write_all(file.get(), data)) return err;
    if (sys_sync(file.get()) < 0) return errno;
    if (int err = file.close()) return err;
    if (sys_rename(temp.path(), target) < 0) return errno;
    temp.release();
    return 0;
}

}  // namespace soak::core
