// Standard error on Windows: a console written in UTF-16, a line erased by
// an escape sequence where the console takes them (Windows 10 and later),
// else by spaces across it, and the width read at every draw, since
// Windows tells no resize.
#include "standard_error.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <system_error>

#include "errors.h"
#include "native.h"

namespace tool {
namespace {

bool g_erases = false;  // the progress line's console takes escape sequences

}  // namespace

// To a console as UTF-16; to a file or a pipe as the UTF-8 bytes.
void PutOnStandardError(const std::string& text) {
    const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    const auto wide = ::GetConsoleMode(err, &mode) ? Wide(text) : std::nullopt;
    if (wide) {
        DWORD written = 0;
        ::WriteConsoleW(err, wide->data(), static_cast<DWORD>(wide->size()), &written, nullptr);
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

std::string ClearLine() {
    const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleMode(err, &mode) || (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) ||
        !::GetConsoleScreenBufferInfo(err, &info))
        return "\r\x1b[K";
    std::string text(1, '\r');
    text.append(static_cast<std::size_t>(std::max(info.srWindow.Right - info.srWindow.Left, 1)), ' ');
    text.push_back('\r');
    return text;
}

// Windows' words for its own codes.
std::string Words(std::error_code code) {
    if (code.category() == std::system_category()) return WindowsMessage(static_cast<DWORD>(code.value()));
    return code.message();
}

bool WidthMayHaveChanged() { return true; }

int TerminalWidth() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info))
        return info.srWindow.Right - info.srWindow.Left + 1;
    return 80;
}

void StartLine() {
    const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    g_erases = ::GetConsoleMode(err, &mode) &&
               ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) ||
                ::SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING));
}

std::string EraseToEnd(std::size_t shown, int width) {
    if (g_erases) return "\x1b[K";
    const auto room = static_cast<std::size_t>(std::max(width - 1, 1));
    return shown < room ? std::string(room - shown, ' ') : std::string();
}

}  // namespace tool
