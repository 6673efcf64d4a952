/*
 * Converts names between the tool's UTF-8 strings and the UTF-16 that Windows takes, and answers
 * questions about descriptors, handles and error codes. Names stay UTF-8 until a system call needs
 * them, then go through Wide, or through LongPath where length matters. The conversions report
 * failure by value, as nullopt or an empty string, so callers must check before using the result.
 */
#include "platform_win32.h"

#include <io.h>

#include <cstring>
#include <vector>

#include "descriptors.h"
#include "errors.h"

namespace tool {

std::optional<std::wstring> Wide(const std::string& utf8) {
    // Apart, since the system call fails on a length of 0 and an empty name would pass for
    // malformed text.
    if (utf8.empty()) return std::wstring();
    const int size = static_cast<int>(utf8.size());
    // The first call only measures. With the length given, n counts no terminator; malformed UTF-8
    // yields 0 rather than replacement characters.
    const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
    if (n <= 0) return std::nullopt;
    std::wstring text(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, text.data(), n);
    return text;
}

std::optional<std::string> Utf8(const wchar_t* text, std::size_t size) {
    if (size == 0) return std::string();
    const int length = static_cast<int>(size);
    // An unpaired surrogate, which Windows file names may hold, fails here and gives nullopt.
    const int n = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, length, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::nullopt;
    std::string bytes(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, length, bytes.data(), n, nullptr, nullptr);
    return bytes;
}

std::optional<std::string> Utf8(const std::wstring& text) { return Utf8(text.data(), text.size()); }

std::filesystem::path PathOf(const std::string& utf8) {
    // Through char8_t, since a path made from plain char would be read in the ANSI code page.
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string NameOf(const std::filesystem::path& path) {
    const std::u8string name = path.u8string();
    return std::string(name.begin(), name.end());
}

std::wstring LongPath(const std::string& utf8) {
    const auto given = Wide(utf8);
    // An embedded NUL would cut the name short at c_str() and so name another file.
    if (!given || given->empty() || given->find(L'\0') != std::wstring::npos) return {};
    if (given->rfind(L"\\\\?\\", 0) == 0) return *given;  // exact already
    std::vector<wchar_t> full(MAX_PATH);
    for (;;) {
        const DWORD n = ::GetFullPathNameW(given->c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (n == 0) return {};
        // On success n leaves out the terminator; when the buffer is short it includes it. A
        // 300-character path returns 301, then 300 in a buffer of 301.
        if (n < full.size()) {
            full.resize(n);
            break;
        }
        full.resize(n);  // the current directory may change in between: asked again
    }
    std::wstring text(full.begin(), full.end());
    if (text.rfind(L"\\\\.\\", 0) == 0 || text.rfind(L"\\\\?\\", 0) == 0) return text;
    // \\server\share\f becomes \\?\UNC\server\share\f, and C:\f becomes \\?\C:\f. The prefix turns
    // off normalization, so the path had to be made absolute first.
    if (text.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + text.substr(2);
    return L"\\\\?\\" + text;
}

std::string WindowsMessage(DWORD error) {
    wchar_t* text = nullptr;
    // The system allocates the buffer, hence LocalFree below. Inserts are ignored because no
    // arguments are passed for them.
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring words = n > 0 && text != nullptr ? std::wstring(text, n) : std::wstring();
    if (text != nullptr) ::LocalFree(text);
    while (!words.empty() && (words.back() == L'\n' || words.back() == L'\r' || words.back() == L' ' ||
                              words.back() == L'.'))
        words.pop_back();
    const auto utf8 = Utf8(words);
    if (!utf8 || utf8->empty()) return "Windows error " + std::to_string(error);
    return *utf8;
}

void FailWindows(const std::string& what, const std::string& path, DWORD error) {
    throw Failure(what, path, std::error_code(static_cast<int>(error), std::system_category()));
}

HANDLE HandleOf(int fd) {
    return fd >= 0 ? reinterpret_cast<HANDLE>(::_get_osfhandle(fd)) : INVALID_HANDLE_VALUE;
}

bool IsConsole(int fd) {
    DWORD mode = 0;
    const HANDLE handle = HandleOf(fd);
    // Succeeds for console handles only, so NUL, though a character device, does not count.
    return handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) != 0;
}

bool SameFile(HANDLE a, HANDLE b) {
    // The 128-bit IDs where both have them (ReFS needs all of it), else the
    // 64-bit indexes; the two kinds are never compared with each other.
    FILE_ID_INFO wideA{}, wideB{};
    if (::GetFileInformationByHandleEx(a, FileIdInfo, &wideA, sizeof wideA) &&
        ::GetFileInformationByHandleEx(b, FileIdInfo, &wideB, sizeof wideB))
        return wideA.VolumeSerialNumber == wideB.VolumeSerialNumber &&
               std::memcmp(&wideA.FileId, &wideB.FileId, sizeof wideA.FileId) == 0;
    BY_HANDLE_FILE_INFORMATION infoA{}, infoB{};
    // False also means that a file could not be identified.
    if (!::GetFileInformationByHandle(a, &infoA) || !::GetFileInformationByHandle(b, &infoB)) return false;
    return infoA.dwVolumeSerialNumber == infoB.dwVolumeSerialNumber &&
           infoA.nFileIndexHigh == infoB.nFileIndexHigh && infoA.nFileIndexLow == infoB.nFileIndexLow;
}

}  // namespace tool
