// What the Windows file code of the C++ interface shares: an owned handle,
// paths in the \\?\ form, which file a handle is, and the system's errors.
// Every path stays UTF-16 from the caller's std::filesystem::path to the
// system: nothing here goes through a narrow string.
#ifndef VELTRANO_CPP_FILE_SUPPORT_WIN32_H
#define VELTRANO_CPP_FILE_SUPPORT_WIN32_H

#include <windows.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "veltrano.hpp"

namespace veltrano::detail {

// FileError for the reason, with the path and a Windows error code
// (GetLastError()'s, in std::system_category(), which compares equal to the
// std::errc a POSIX caller checks for).
[[noreturn]] void ThrowWindows(FileError::Reason reason, const std::filesystem::path& path, DWORD error);

class UniqueHandle {
public:
    explicit UniqueHandle(HANDLE handle = INVALID_HANDLE_VALUE) noexcept : handle_(handle) {}
    ~UniqueHandle() { reset(); }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = other.release();
        }
        return *this;
    }
    HANDLE get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    HANDLE release() noexcept {
        const HANDLE handle = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        return handle;
    }
    void reset() noexcept {
        if (*this) ::CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE handle_;
};

// A path as CreateFileW reads it (relative to the current directory, with
// / for \, . and .. resolved, trailing dots and spaces dropped), in the
// \\?\ form that no longer limits it to 260 characters: \\?\C:\dir\name or
// \\?\UNC\server\share\name. A path already in that form is kept as it is.
// A name that the system reads as a device (NUL, CON, COM1, \\.\...) comes
// back in the \\.\ form, which no regular file has: see IsDevicePath.
// Empty, with GetLastError() telling why, for a path the system rejects.
std::wstring ExtendedPath(const std::filesystem::path& path);
bool IsDevicePath(const std::wstring& extended);
// The last component of a path in either form, and everything before it,
// with its final backslash kept: the directory of \\?\C:\name is \\?\C:\.
std::wstring NameOf(const std::wstring& extended);
std::wstring DirectoryOf(const std::wstring& extended);

// Which file a handle is open on: its volume and its file ID, unique on the
// volume while the file exists, whatever name, case, short name, hard link
// or \\?\ form it was opened by. The 128-bit ID where the file system gives
// one (ReFS needs all of it), otherwise the 64-bit file index.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::array<std::uint8_t, 16> id{};
    bool wide = false;  // from the 128-bit query; identities compare only with their own kind
    bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> IdentityOf(HANDLE handle, bool wide);
// Whether two open handles are on one file. False when either cannot tell.
bool SameFile(HANDLE a, HANDLE b);

}  // namespace veltrano::detail

#endif
