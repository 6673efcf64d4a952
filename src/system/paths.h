// Windows paths in the \\?\ form: the one way the Windows code names a
// file, so that no path is cut at 260 characters and each step opens what
// the first one did, whatever the current directory becomes meanwhile.
// Every path stays UTF-16 from the caller to the system.
#ifndef VELTRANO_SYSTEM_PATHS_H
#define VELTRANO_SYSTEM_PATHS_H

#ifdef _WIN32
#include <filesystem>
#include <string>

namespace veltrano::system {

// A path as CreateFileW reads it (relative to the current directory, with
// / for \, . and .. resolved, trailing dots and spaces dropped), in the
// \\?\ form: \\?\C:\dir\name or \\?\UNC\server\share\name. A path already
// in that form is kept as it is. A name that the system reads as a device
// (NUL, CON, COM1, \\.\...) comes back in the \\.\ form, which no regular
// file has: see IsDevicePath. Empty, with GetLastError() telling why, for a
// path the system rejects.
std::wstring ExtendedPath(const std::filesystem::path& path);
bool IsDevicePath(const std::wstring& extended);
// The last component of a path in either form, and everything before it,
// with its final backslash kept: the directory of \\?\C:\name is \\?\C:\.
std::wstring NameOf(const std::wstring& extended);
std::wstring DirectoryOf(const std::wstring& extended);

}  // namespace veltrano::system

#endif
#endif
