// A key is never taken from the command line; on Windows the prompt reads
// the console itself, in UTF-16, so that no code page can change the key's
// bytes.
#include "console_key.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cwchar>
#include <string>
#include <string_view>
#include <system_error>

#include "errors.h"
#include "keys.h"
#include "system/files.h"
#include "veltrano.hpp"

namespace tool {
namespace {

// The console input handle and its mode while a prompt has echo off, for
// RestoreConsoleInput, which a handler thread may call at any moment.
std::atomic<HANDLE> g_input{nullptr};
std::atomic<DWORD> g_savedMode{0};

using veltrano::system::Handle;

// The prompt's words are plain ASCII: one UTF-16 unit a byte.
void Show(HANDLE out, std::string_view text) {
    const std::wstring wide(text.begin(), text.end());
    DWORD written = 0;
    // The prompt is a courtesy; reading still decides.
    ::WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
}

// One line with echo off, without its line end, as UTF-8.
std::unique_ptr<SecretBuffer> ReadLine(HANDLE in, HANDLE out, const char* prompt) {
    DWORD saved = 0;
    ::GetConsoleMode(in, &saved);
    g_savedMode = saved;
    g_input = in;
    // Echo off before the prompt shows. Nothing typed ahead was echoed (the
    // console echoes a line only as it is read), so it is kept.
    ::SetConsoleMode(in, (saved | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~DWORD{ENABLE_ECHO_INPUT});
    Show(out, prompt);
    // Room for the longest key that can fit in the limit, one unit a byte,
    // its line end, and one unit more to tell a longer one.
    const std::size_t room = kMaxKeySourceBytes + 3;
    SecretBuffer wide(room * sizeof(wchar_t));
    auto* units = reinterpret_cast<wchar_t*>(wide.data());
    std::size_t count = 0;
    DWORD error = 0;
    for (;;) {
        DWORD got = 0;
        const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(room - count, 4096));
        if (ask == 0) break;
        if (!::ReadConsoleW(in, units + count, ask, &got, nullptr)) {
            error = ::GetLastError();
            break;
        }
        if (got == 0) break;
        count += got;
        if (units[count - 1] == L'\n') break;
    }
    wide.size = count * sizeof(wchar_t);
    ::SetConsoleMode(in, saved);
    g_input = nullptr;
    Show(out, "\r\n");
    if (error != 0) throw CannotReadKey("the console", std::error_code(static_cast<int>(error), std::system_category()));
    if (count == room) throw KeyTooLong(kTheKey);
    while (count > 0 && (units[count - 1] == L'\n' || units[count - 1] == L'\r')) --count;
    auto line = std::make_unique<SecretBuffer>(kMaxKeySourceBytes + 1);
    if (count == 0) return line;
    const int n = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, units, static_cast<int>(count),
                                        reinterpret_cast<char*>(line->data()), static_cast<int>(line->capacity()),
                                        nullptr, nullptr);
    if (n <= 0) {
        if (::GetLastError() == ERROR_INSUFFICIENT_BUFFER) throw KeyTooLong(kTheKey);
        throw KeyNotUnicode(kTheKey);
    }
    line->size = static_cast<std::size_t>(n);
    return line;
}

}  // namespace

std::unique_ptr<SecretBuffer> KeyFromConsole(bool confirm) {
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    const DWORD access = GENERIC_READ | GENERIC_WRITE;
    const Handle in(::CreateFileW(L"CONIN$", access, share, nullptr, OPEN_EXISTING, 0, nullptr));
    const Handle out(::CreateFileW(L"CONOUT$", access, share, nullptr, OPEN_EXISTING, 0, nullptr));
    DWORD mode = 0;
    if (!in || !::GetConsoleMode(in.get(), &mode)) throw NoKeyGiven();
    return AskForKey(confirm, [&](const char* prompt) { return ReadLine(in.get(), out.get(), prompt); });
}

void RestoreConsoleInput() noexcept {
    const HANDLE in = g_input.exchange(nullptr);
    if (in != nullptr) ::SetConsoleMode(in, g_savedMode);
}

}  // namespace tool
