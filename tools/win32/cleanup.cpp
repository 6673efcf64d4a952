// The console's Ctrl-C, Ctrl-Break and close, on Windows: what the signal
// watcher is on POSIX. The system calls the handler on a thread of its
// own; it undoes what a run leaves half done, then ends the process.
//
// The AtomicFile temporaries need nothing here: the system deletes them
// when the process ends, however it ends. Any registered all the same are
// removed by name.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "cleanup.h"
#include "cleanup_registry.h"
#include "console_key.h"
#include "errors.h"
#include "native.h"

namespace tool {
namespace {

BOOL WINAPI OnControl(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            break;
        default:
            return FALSE;
    }
    // Held until the process ends: nothing names or removes a file after
    // this point.
    Registry().mutex.lock();
    for (const auto& path : Registry().temporaries) ::DeleteFileW(path.c_str());
    if (Registry().rewindFd >= 0) {
        // Writes still under way go nowhere from now on; then the file is
        // cut back through a descriptor of its own.
        const int file = ::_dup(Registry().rewindFd);
        const int null = ::_wopen(L"NUL", _O_WRONLY | _O_BINARY);
        if (null >= 0) ::_dup2(null, Registry().rewindFd);
        if (file >= 0) CutBack(file, Registry().rewindTo);
    }
    RestoreConsoleInput();
    // Windows has no death by a signal: the status is the one the default
    // handler gives, without running the process's exit code while other
    // threads still work.
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
    return TRUE;
}

}  // namespace

// A name with no UTF-8 (an unpaired surrogate) shows as "?".
void Cleanup::warning(const std::filesystem::path& file, std::string_view what, std::error_code code) {
    Say(FileWarning(Utf8(file.native()).value_or("?"), what, code));
}

void StartSignalWatcher() {
    ::SetConsoleCtrlHandler(OnControl, TRUE);
}

void CutBack(int fd, off_t offset) {
    const HANDLE file = HandleOf(fd);
    LARGE_INTEGER at{};
    at.QuadPart = offset;
    if (::SetFilePointerEx(file, at, nullptr, FILE_BEGIN)) ::SetEndOfFile(file);
    ::_lseeki64(fd, offset, SEEK_SET);
}

// The console prompt restores its own mode (RestoreConsoleInput).
void RegisterTerminal(int) {}
void UnregisterTerminal() {}

}  // namespace tool
