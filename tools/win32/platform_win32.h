// The command on Windows: its text is UTF-8 throughout, as on Linux; the
// system's is UTF-16. These convert at the edge, and name files the one way
// the command does: by the \\?\ form of their UTF-16 path, which no
// 260-character limit cuts and no code page changes.
#ifndef VELTRANO_TOOLS_PLATFORM_WIN32_H
#define VELTRANO_TOOLS_PLATFORM_WIN32_H

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "system/files.h"
#include "system/identity.h"

namespace tool {

// UTF-8 to UTF-16 and back; nullopt for text that is not valid in its form
// (an unpaired surrogate in a Windows name has no UTF-8).
std::optional<std::wstring> Wide(const std::string& utf8);
std::optional<std::string> Utf8(const wchar_t* text, std::size_t size);
std::optional<std::string> Utf8(const std::wstring& text);
// The name as CreateFileW reads it (relative to the current directory, / for
// \), in the \\?\ form (\\?\UNC\ for a share); device names (NUL, CON, ...)
// come back as \\.\ forms. Empty when the name cannot be a path.
std::wstring LongPath(const std::string& utf8);

// Windows' own words for a system error code, in UTF-8, without the final
// period and line end.
std::string WindowsMessage(DWORD error);
// "cannot <what> 'path': <Windows' words>", an operation failure.
[[noreturn]] void FailWindows(const std::string& what, const std::string& path, DWORD error);

// The HANDLE behind a C runtime descriptor; INVALID_HANDLE_VALUE if none.
using veltrano::system::HandleOf;
// Whether the descriptor is a console. Never by GetFileType: NUL is a
// character device too.
bool IsConsole(int fd);
// Whether two open handles are one file: by its volume and file ID,
// whatever name, case, short name, hard link or \\?\ form opened them.
using veltrano::system::SameFile;

// The inputs with each * and ? pattern in a name replaced by the files it
// matches, as dir lists them, sorted; a pattern that matches nothing is an
// error naming it. The shells of Windows expand none. folders: folders
// match too, for -r to walk.
std::vector<std::string> ExpandWildcards(const std::vector<std::string>& inputs, bool folders);

}  // namespace tool

#endif
