// Owning file descriptor, shared by both modules' native cores: closed
// exactly once, on close() or destruction.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tovira {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~UniqueFd() { close(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

    // Closes the descriptor; returns 0 or the errno of close(). The descriptor
    // is gone either way (close() is never retried on Linux), and an EINTR
    // loses nothing that a caller still has to learn of: data it must be sure
    // of it has synced before closing.
    int close() {
        if (fd_ < 0) return 0;
        int rc = ::close(std::exchange(fd_, -1));
        return (rc == 0 || errno == EINTR) ? 0 : errno;
    }

private:
    int fd_ = -1;
};

}  // namespace tovira
