#include "errors.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>

#ifdef _WIN32
#include <windows.h>

#include <algorithm>
#include <optional>

#include "platform_win32.h"
#endif

namespace tool {
namespace {

// Everything the command prints to stderr goes through this lock, so a
// message never lands in the middle of the progress line.
std::mutex g_stderrMutex;
bool g_lineShown = false;  // a progress line is on the screen, unfinished

#ifdef _WIN32
// To a console as UTF-16, so that names show as they are whatever its code
// page; to a file or a pipe as the UTF-8 bytes.
void Put(const std::string& text) {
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

// The progress line erased: by an escape sequence where the console takes
// them, else by spaces across it.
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
#else
void Put(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

std::string ClearLine() { return "\r\x1b[K"; }
#endif

}  // namespace

Error Failure(const std::string& what, const std::string& path, int error) {
    return Failure(what, path, std::error_code(error, std::generic_category()));
}

Error Failure(const std::string& what, const std::string& path, std::error_code code) {
    return Error(kExitFailure, "cannot " + what + " '" + path + "': " + Words(code));
}

std::string Words(std::error_code code) {
#ifdef _WIN32
    if (code.category() == std::system_category()) return WindowsMessage(static_cast<DWORD>(code.value()));
#endif
    return code.message();
}

void Fail(const std::string& what, const std::string& path, int error) { throw Failure(what, path, error); }

void Usage(const std::string& message) { throw Error(kExitUsage, message); }

Error OpenInputFailure(const std::string& path, int error) {
    return OpenInputFailure(path, std::error_code(error, std::generic_category()));
}

Error OpenInputFailure(const std::string& path, std::error_code code) {
    Error failure = Failure("open", path, code);
    if (code != std::errc::is_a_directory) return failure;
    return Error(kExitFailure, failure.what() + std::string(" (a directory goes as an archive: tar c '") +
                                   path + "' | veltrano encrypt ...)");
}

Error OutOfMemory() { return Error(kExitFailure, "out of memory"); }

void Say(const std::string& message) {
    std::lock_guard lock(g_stderrMutex);
    std::string text;
    if (g_lineShown) text = ClearLine();  // no tail of the bar stays behind
    text += "veltrano: " + message + "\n";
    Put(text);
}

void PutProgress(const std::string& text, bool shown) {
    std::lock_guard lock(g_stderrMutex);
    Put(text);
    g_lineShown = shown;
}

}  // namespace tool
