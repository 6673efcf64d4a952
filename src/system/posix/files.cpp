#include "system/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace veltrano::system {
namespace {

// The kernel reads this much ahead of any read anyway: a file no longer
// than that gains nothing from the hint, and a batch of small files would
// pay a call for each.
constexpr off_t kReadAheadBytes = off_t{128} << 10;

std::error_code Errno() noexcept { return {errno, std::generic_category()}; }

}  // namespace

void Fd::reset() noexcept {
    if (owned_ && fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::error_code OpenInput(const char* path, Input& into) noexcept {
    Fd in(::open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (in.get() < 0) return Errno();
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return Errno();
    if (S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::is_a_directory);
    if (S_ISREG(st.st_mode) && st.st_size > kReadAheadBytes) ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    into.fd = std::move(in);
    into.status = st;
    return {};
}

std::error_code WriteAll(int fd, std::span<const std::byte> data) noexcept {
    const std::byte* at = data.data();
    std::size_t size = data.size();
    while (size > 0) {
        const ssize_t n = ::write(fd, at, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Errno();
        }
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace veltrano::system
