/*
 * Implements the Windows side of descriptor closing, input opening and complete writes. An input
 * starts as a Win32 handle, is checked for being a directory, and only then becomes a C runtime
 * descriptor held by an Fd.
 */
#include "system/files.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>

namespace veltrano::system {

void Fd::reset() noexcept {
    // A descriptor that is not owned is only forgotten, never closed.
    if (owned_ && fd_ >= 0) ::_close(fd_);
    fd_ = -1;
}

HANDLE HandleOf(int fd) noexcept {
    return fd >= 0 ? reinterpret_cast<HANDLE>(::_get_osfhandle(fd)) : INVALID_HANDLE_VALUE;
}

std::error_code OpenInput(const std::wstring& extended, Fd& into) noexcept {
    // Backup semantics let a directory open too, so the attribute check below can name it instead
    // of leaving a plain access error.
    Handle file(::CreateFileW(extended.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) return {static_cast<int>(::GetLastError()), std::system_category()};
    FILE_BASIC_INFO info{};
    if (::GetFileType(file.get()) == FILE_TYPE_DISK &&
        ::GetFileInformationByHandleEx(file.get(), FileBasicInfo, &info, sizeof info) &&
        (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return std::make_error_code(std::errc::is_a_directory);
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file.get()), _O_RDONLY | _O_BINARY);
    if (fd < 0) return std::make_error_code(std::errc::too_many_files_open);
    // The descriptor owns the handle from here; keeping it in both would close it twice.
    file.release();
    into = Fd(fd);
    return {};
}

std::error_code WriteAll(HANDLE out, std::span<const std::byte> data) noexcept {
    const std::byte* at = data.data();
    std::size_t size = data.size();
    while (size > 0) {
        DWORD n = 0;
        // WriteFile counts in a DWORD, so 2.5 GiB goes as 1, 1 and 0.5 GiB.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, DWORD{1} << 30));
        if (!::WriteFile(out, at, chunk, &n, nullptr)) return {static_cast<int>(::GetLastError()), std::system_category()};
        at += n;
        size -= n;
    }
    return {};
}

}  // namespace veltrano::system
