// Preloaded into a station program (LD_PRELOAD) by the soak, so that the C
// allocator's figures of a process that is not the soak's own can be read
// without changing the program: a thread writes them, every period, to a small
// file named after the process in the folder TOVIRA_HEAP_DIR names.
//
// The program must not notice: the thread blocks every signal, allocates
// nothing, holds no lock of its own, and ends quietly at the first file it
// cannot write (the soak has gone, or the folder is another user's). A forked
// child has no copy of the thread, so it never writes for its parent; one that
// executes a program loads this library again and writes as itself.
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "core/heap_probe.hpp"
#include "core/heap_record.hpp"

namespace {

using soak::core::HeapReader;

constexpr std::size_t kPathMax = 4096;
constexpr std::size_t kStack = 64 * 1024;

constexpr long kDefaultPeriodNs = 1'000'000'000L;

// Plain data, zero before any constructor of the program runs: set by start_writer.
struct Writer {
    char folder[kPathMax];
    std::size_t folder_len;
    long period_ns;
};

Writer writer;

bool append(char* out, std::size_t& used, std::size_t size, const char* text, std::size_t n) {
    if (used + n >= size) return false;
    std::memcpy(out + used, text, n);
    used += n;
    out[used] = '\0';
    return true;
}

// "<folder>/<pid><suffix>"
bool record_path(char* out, std::size_t size, pid_t pid, const char* suffix) {
    std::size_t used = 0;
    char digits[soak::core::kDecimalMax];
    std::size_t n = soak::core::decimal(static_cast<std::uint64_t>(pid), digits);
    return append(out, used, size, writer.folder, writer.folder_len) &&
           append(out, used, size, "/", 1) && append(out, used, size, digits, n) &&
           append(out, used, size, suffix, std::strlen(suffix));
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Replaces the process's record at once, so the soak never reads half of one.
bool write_record(const char* line, std::size_t size) {
    pid_t pid = ::getpid();
    char draft[kPathMax], final_path[kPathMax];
    if (!record_path(draft, sizeof draft, pid, ".part") ||
        !record_path(final_path, sizeof final_path, pid, ""))
        return false;
    int fd = ::open(draft, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    bool written = write_all(fd, line, size);
    written = (::close(fd) == 0) && written;
    if (!written || ::rename(draft, final_path) != 0) {
        ::unlink(draft);
        return false;
    }
    return true;
}

void pause_for(long ns) {
    timespec left{ns / 1'000'000'000L, ns % 1'000'000'000L};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void* write_figures(void*) {
    HeapReader reader = HeapReader::find();
    char line[soak::core::kRecordMax];
    for (;;) {
        std::size_t size = soak::core::format_record(line, ::getpid(), reader.read());
        if (!write_record(line, size)) return nullptr;
        // An allocator that is not glibc's is said once; there is nothing to follow.
        if (!reader.usable()) return nullptr;
        pause_for(writer.period_ns);
    }
}

long period_from(const char* text) {
    if (text == nullptr) return kDefaultPeriodNs;
    char* end = nullptr;
    double seconds = std::strtod(text, &end);
    if (end == text || !(seconds >= 0.01 && seconds <= 3600.0)) return kDefaultPeriodNs;
    return static_cast<long>(seconds * 1e9);
}

__attribute__((constructor)) void start_writer() {
    const char* folder = std::getenv("TOVIRA_HEAP_DIR");
    if (folder == nullptr || folder[0] != '/') return;
    std::size_t len = std::strlen(folder);
    if (len + 32 >= kPathMax) return;
    std::memcpy(writer.folder, folder, len + 1);
    writer.folder_len = len;
    writer.period_ns = period_from(std::getenv("TOVIRA_HEAP_PERIOD"));

    // The thread is born with every signal blocked: a signal meant for the
    // program always reaches one of the program's own threads.
    sigset_t all, before;
    sigfillset(&all);
    if (pthread_sigmask(SIG_SETMASK, &all, &before) != 0) return;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) == 0) {
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_attr_setstacksize(&attr, kStack);
        pthread_t thread;
        // Named, so that a person listing the program's threads knows whose it is.
        if (pthread_create(&thread, &attr, write_figures, nullptr) == 0)
            pthread_setname_np(thread, "tovira-heap");
        pthread_attr_destroy(&attr);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace
