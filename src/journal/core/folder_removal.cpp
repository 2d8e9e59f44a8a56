#include "folder_removal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tovira::journal {

namespace {

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
};

// The names in the folder `dir_fd`, without "." and "..". The names are all
// read before anything is removed: what readdir returns for a folder that
// changes under it is unspecified.
int list_names(int dir_fd, std::vector<std::string>& names) {
    // The listing owns its descriptor; `dir_fd` stays for the removals.
    int listing_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (listing_fd < 0) return errno;
    std::unique_ptr<DIR, CloseDir> listing(::fdopendir(listing_fd));
    if (!listing) {
        int err = errno;
        ::close(listing_fd);
        return err;
    }
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(listing.get());
        if (!entry) return errno;
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        names.emplace_back(name);
    }
}

bool is_image_name(const std::string& name) {
    static constexpr char suffix[] = ".jpg";
    constexpr std::size_t n = sizeof suffix - 1;
    return name.size() >= n && name.compare(name.size() - n, n, suffix) == 0;
}

}  // namespace

int open_folder(const char* parent_path, const char* name, OpenedFolder& folder) {
    UniqueFd parent(::open(parent_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A parent that is not a folder holds no folder either.
    if (!parent.valid()) return errno == ENOTDIR ? ENOENT : errno;
    UniqueFd dir(::openat(parent.get(), name, folder_flags));
    if (!dir.valid()) {
        int err = errno;
        // O_NOFOLLOW with O_DIRECTORY may say ENOTDIR for a link.
        struct stat st;
        if (err == ENOTDIR && ::fstatat(parent.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode))
            err = ELOOP;
        return err;
    }
    struct stat st;
    if (::fstat(dir.get(), &st) != 0) return errno;
    folder.name = name;
    folder.parent = std::move(parent);
    folder.dir = std::move(dir);
    folder.device = st.st_dev;
    folder.inode = st.st_ino;
    return 0;
}

int clear_folder(const OpenedFolder& folder, const char* history_name, long& images) {
    images = 0;
    std::vector<std::string> names;
    if (int err = list_names(folder.dir.get(), names)) return err;
    for (const std::string& name : names)
        if (is_image_name(name) && ::unlinkat(folder.dir.get(), name.c_str(), 0) == 0) ++images;
    // A history that is missing, or a folder by that name, simply stays.
    ::unlinkat(folder.dir.get(), history_name, 0);
    return 0;
}

}  // namespace tovira::journal
