#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform.h"

namespace veltrano {
namespace {

// A second node of the input's device is the input too: writing it would
// write the device being read.
bool SameDevice(const struct stat& a, const struct stat& b) {
    const bool device = S_ISCHR(a.st_mode) || S_ISBLK(a.st_mode);
    return device && (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT) && a.st_rdev == b.st_rdev;
}

}  // namespace

std::FILE* OpenInput(const char* path) {
    // fopen's "rb" gives no O_CLOEXEC.
    const int fd = open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    std::FILE* stream = nullptr;
    if (fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) stream = fdopen(fd, "rb");
    if (stream == nullptr) close(fd);
    return stream;
}

std::FILE* OpenOutput(std::FILE* input, const char* path) {
    struct stat in {};
    if (fstat(fileno(input), &in) != 0) return nullptr;
    // Never more open than the input; open() applies the umask.
    const mode_t mode = S_ISREG(in.st_mode) ? (in.st_mode & 0777) : 0666;
    const int fd = open(path, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0) return nullptr;
    struct stat out {};
    const bool known = fstat(fd, &out) == 0;
    if (!known || (out.st_dev == in.st_dev && out.st_ino == in.st_ino) || SameDevice(in, out)) {
        close(fd);
        return nullptr;
    }
    std::FILE* stream = fdopen(fd, "wb");
    if (stream == nullptr) close(fd);
    return stream;
}

bool EndOutput(std::FILE* output) {
    const bool flushed = std::fflush(output) == 0;
    const int fd = fileno(output);
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) return flushed;
    // The descriptor's offset is what the writes reached, also after a
    // flush that failed part way.
    const off_t end = lseek(fd, 0, SEEK_CUR);
    return flushed && end >= 0 && (st.st_size == end || ftruncate(fd, end) == 0);
}

}  // namespace veltrano
