// POSIX's input opened with its status, and writing all of a buffer;
// included by system/files.h, after Fd.
#ifndef VELTRANO_SYSTEM_POSIX_FILES_H
#define VELTRANO_SYSTEM_POSIX_FILES_H

#include <sys/stat.h>

#include <span>
#include <system_error>

namespace veltrano::system {

// An input file open for reading, and its status when it was opened.
struct Input {
    Fd fd;
    struct stat status {};
};

// Whether a regular file's size is its length: procfs and sysfs show 0 or a
// page whatever they hold, and keep no blocks.
inline bool SizeIsLength(const struct stat& st) noexcept {
    return S_ISREG(st.st_mode) && (st.st_blocks > 0 || st.st_size == 0);
}

// path opened for reading, close-on-exec and never as a controlling
// terminal; a directory is refused with EISDIR. A long regular file is
// advised as read once through.
std::error_code OpenInput(const char* path, Input& into) noexcept;

// All of data to fd, through short writes and interrupts.
std::error_code WriteAll(int fd, std::span<const std::byte> data) noexcept;

}  // namespace veltrano::system

#endif
