/*
 * Converts text between the command's UTF-8 and the UTF-16 that Windows calls take, and turns
 * system error codes into words or thrown failures. Text goes in through Wide, on which LongPath
 * builds, and comes back through Utf8, which WindowsMessage uses. Nothing is kept between calls,
 * so their order is free.
 */
#include "native.h"

#include <io.h>

#include <vector>

#include "descriptors.h"
#include "errors.h"
#include "system/paths.h"

namespace tool {

std::optional<std::wstring> Wide(const std::string& utf8) {
    // The system call rejects a length of zero, so without this an empty string would pass for
    // invalid text.
    if (utf8.empty()) return std::wstring();
    const int size = static_cast<int>(utf8.size());
    // This call only measures: "é" is 2 bytes and gives n = 1, with no terminator counted because
    // the length is explicit.
    const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
    if (n <= 0) return std::nullopt;
    std::wstring text(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, text.data(), n);
    return text;
}

std::optional<std::string> Utf8(const wchar_t* text, std::size_t size) {
    if (size == 0) return std::string();
    const int length = static_cast<int>(size);
    const int n = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, length, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::nullopt;
    std::string bytes(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, length, bytes.data(), n, nullptr, nullptr);
    return bytes;
}

std::optional<std::string> Utf8(const std::wstring& text) { return Utf8(text.data(), text.size()); }

std::filesystem::path PathOf(const std::string& utf8) {
    // Through char8_t, since a path built from plain char would be read in the active code page.
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string NameOf(const std::filesystem::path& path) {
    const std::u8string name = path.u8string();
    return std::string(name.begin(), name.end());
}

std::wstring LongPath(const std::string& utf8) {
    const auto given = Wide(utf8);
    // Invalid UTF-8 becomes an empty path, which callers must test for.
    return given ? veltrano::system::ExtendedPath(*given) : std::wstring();
}

std::string WindowsMessage(DWORD error) {
    wchar_t* text = nullptr;
    // The system allocates the buffer and stores its address in text, hence the cast and the
    // LocalFree below.
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring words = n > 0 && text != nullptr ? std::wstring(text, n) : std::wstring();
    if (text != nullptr) ::LocalFree(text);
    // "Access is denied.\r\n" becomes "Access is denied".
    while (!words.empty() && (words.back() == L'\n' || words.back() == L'\r' || words.back() == L' ' ||
                              words.back() == L'.'))
        words.pop_back();
    const auto utf8 = Utf8(words);
    if (!utf8 || utf8->empty()) return "Windows error " + std::to_string(error);
    return *utf8;
}

void FailWindows(const std::string& what, const std::string& path, DWORD error) {
    // The system category is what later lets Words look the code up with WindowsMessage.
    throw Failure(what, path, std::error_code(static_cast<int>(error), std::system_category()));
}

bool IsConsole(int fd) {
    DWORD mode = 0;
    const HANDLE handle = HandleOf(fd);
    return handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) != 0;
}

}  // namespace tool
