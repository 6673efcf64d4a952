#include <sys/stat.h>

#include "platform.h"

namespace veltrano {

bool IsDirectory(std::FILE* stream) {
    struct stat st {};
    return fstat(fileno(stream), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsSameFile(std::FILE* stream, const char* path) {
    struct stat in {};
    struct stat out {};
    if (fstat(fileno(stream), &in) != 0 || stat(path, &out) != 0) return false;
    return in.st_dev == out.st_dev && in.st_ino == out.st_ino;
}

}  // namespace veltrano
