// Whether two open files are one. Names cannot tell (links, and on Windows
// case, short names and the \\?\ form), so the system's own identity of
// the open file decides.
#ifndef VELTRANO_SYSTEM_IDENTITY_H
#define VELTRANO_SYSTEM_IDENTITY_H

#ifdef _WIN32
#include <windows.h>

#include <array>
#include <cstdint>
#include <optional>
#else
#include <sys/stat.h>
#endif

namespace veltrano::system {

#ifdef _WIN32

// Its volume and its file ID, unique on the volume while the file exists:
// the 128-bit ID where the file system gives one (ReFS needs all of it),
// otherwise the 64-bit file index.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::array<std::uint8_t, 16> id{};
    bool wide = false;  // from the 128-bit query; identities compare only with their own kind
    bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> IdentityOf(HANDLE handle, bool wide) noexcept;
// False when either cannot tell.
bool SameFile(HANDLE a, HANDLE b) noexcept;

#else

// The same node: one inode of one file system.
inline bool SameNode(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
// The same file: a device by its device number too, so that a second node
// of a device is that device.
inline bool SameFile(const struct stat& a, const struct stat& b) noexcept {
    const bool devices =
        (S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode)) || (S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode));
    return (devices && a.st_rdev == b.st_rdev) || SameNode(a, b);
}

#endif

}  // namespace veltrano::system

#endif
