#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform.h"
#include "system/files.h"
#include "system/identity.h"

namespace veltrano {

std::FILE* OpenInput(const char* path) {
    // Not fopen: its "rb" gives no O_CLOEXEC.
    system::Input in;
    if (system::OpenInput(path, in)) return nullptr;
    std::FILE* stream = fdopen(in.fd.get(), "rb");
    if (stream != nullptr) in.fd.release();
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
    // A second node of the input's device is the input too: writing it
    // would write the device being read.
    if (!known || system::SameFile(in, out)) {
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
