#include "system/directories.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace veltrano::system {

DirectoryNames ListNames(int at, const char* path, std::size_t most) {
    const int fd = ::openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return {};  // a drop box: each name is looked at
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        ::close(fd);
        return {};
    }
    std::vector<std::string> names;
    bool whole = true;
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        if (names.size() == most) {
            whole = false;
            break;
        }
        names.emplace_back(entry->d_name);
    }
    if (errno != 0) whole = false;
    ::closedir(listing);
    if (!whole) return {};
    std::sort(names.begin(), names.end());
    return DirectoryNames(std::move(names));
}

}  // namespace veltrano::system
