// What the Windows file code of the C++ interface adds to the system
// layer's: FileError from the system's errors. Every path stays UTF-16 from
// the caller's std::filesystem::path to the system: nothing here goes
// through a narrow string.
#ifndef VELTRANO_CPP_WIN32_WINDOWS_ERROR_H
#define VELTRANO_CPP_WIN32_WINDOWS_ERROR_H

#include <windows.h>

#include <filesystem>

#include "veltrano.hpp"

namespace veltrano::detail {

// FileError for the reason, with the path and a Windows error code
// (GetLastError()'s, in std::system_category(), which compares equal to the
// std::errc a POSIX caller checks for).
[[noreturn]] void ThrowWindows(FileError::Reason reason, const std::filesystem::path& path, DWORD error);

}  // namespace veltrano::detail

#endif
