// The pump's reads, writes and wake-up on POSIX descriptors, and the
// extent of a regular input.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "file_support.h"
#include "pump.h"
#include "pump_io.h"
#include "system/files.h"

namespace veltrano::detail {

Wake::Wake() noexcept : state_{::eventfd(0, EFD_CLOEXEC)} {}

Wake::~Wake() {
    if (state_.fd >= 0) ::close(state_.fd);
}

bool Wake::usable() const noexcept { return state_.fd >= 0; }

void Wake::Signal() noexcept {
    const std::uint64_t one = 1;
    // ReadFull polls the eventfd without reading it, so one signal stays up for later reads too.
    [[maybe_unused]] const ssize_t n = ::write(state_.fd, &one, sizeof one);
}

// A count below data.size() means the input ended, which the pump takes as the last buffer: 300
// KiB through 256 KiB buffers gives 256, then 44. Nothing is returned once the wake is signalled.
std::optional<std::size_t> ReadFull(int fd, std::span<std::byte> data, const std::filesystem::path& name,
                                    const Wake* wake, std::size_t& filled) {
    std::size_t got = 0;
    while (got < data.size()) {
        if (wake != nullptr) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake->state_.fd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                Throw(FileError::Reason::read, name, errno);
            }
            // Looked at before the input, so a failed run stops even while data is ready.
            if (fds[1].revents != 0) return std::nullopt;
        }
        const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) Throw(FileError::Reason::read, name, errno);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
        // Raised after each read, as a throw or a wake may leave early and the ring wipes only
        // this many bytes.
        filled = std::max(filled, got);
    }
    return got;
}

void WriteFull(int fd, std::span<const std::byte> data, const std::filesystem::path& name) {
    if (const auto error = system::WriteAll(fd, data)) throw FileError(FileError::Reason::write, name, error);
}

void AdviseHugePages(std::byte* block, std::size_t size) noexcept { ::madvise(block, size, MADV_HUGEPAGE); }

InputExtent ExtentOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at < 0) return {};
    // Counted from the current offset: a 100-byte file at 30 has 70 left. Past the end it is 0, as
    // the pump takes a negative count for an input that may wait.
    return {std::max<std::int64_t>(st.st_size - at, 0), system::SizeIsLength(st)};
}

}  // namespace veltrano::detail
