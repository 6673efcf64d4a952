// The standard streams on Windows: a program may be started without some
// of them, and a file named on the command line may be the one open there.
#include <fcntl.h>
#include <io.h>

#include "descriptors.h"
#include "errors.h"
#include "native.h"

namespace tool {
namespace {
bool g_closed[3] = {};
}

void ReserveStandardStreams() {
    for (int fd = 0; fd < 3; ++fd) {
        // -2: the process was started without this stream.
        if (::_get_osfhandle(fd) != -2 && ::_get_osfhandle(fd) != -1) continue;
        g_closed[fd] = true;
        const int null = ::_wopen(L"NUL", (fd == 0 ? _O_RDONLY : _O_WRONLY) | _O_BINARY);
        if (null < 0) break;
        if (null != fd) {
            ::_dup2(null, fd);
            ::_close(null);
        }
    }
    // The bytes as they are: no \r\n for \n, no end at ^Z.
    ::_setmode(0, _O_BINARY);
    ::_setmode(1, _O_BINARY);
}

void RequireStandardStream(int fd, const std::string& name) {
    if (fd >= 0 && fd < 3 && g_closed[fd]) Fail(fd == 0 ? "read" : "write", name, EBADF);
}

bool NamesStandardStream(const std::string& path, int fd) {
    if (path == "-") return true;
    // The NUL that stands in for a missing stream is not that stream; and
    // only a file on a disk has an identity to compare (CON names the
    // console, not the stream, which may be redirected).
    const HANDLE open = HandleOf(fd);
    if (g_closed[fd] || open == INVALID_HANDLE_VALUE || ::GetFileType(open) != FILE_TYPE_DISK) return false;
    const std::wstring named = LongPath(path);
    if (named.empty() || named.rfind(L"\\\\.\\", 0) == 0) return false;
    const HANDLE file = ::CreateFileW(named.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool same = SameFile(file, open);
    ::CloseHandle(file);
    return same;
}

// Only a file on a disk is compared, by NamesStandardStream, already.
bool ReadsAsStandardInput(const std::string& input) { return NamesStandardStream(input, 0); }

bool IsTerminal(int fd) { return IsConsole(fd); }

std::uint64_t KnownSize(const std::string& input, bool standardInput) {
    if (standardInput) {
        LARGE_INTEGER size{};
        const HANDLE in = HandleOf(0);
        return ::GetFileType(in) == FILE_TYPE_DISK && ::GetFileSizeEx(in, &size)
                   ? static_cast<std::uint64_t>(size.QuadPart)
                   : 0;
    }
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(LongPath(input).c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return 0;
    return (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
}

int OpenInput(const std::string& path, const std::string& name) {
    const std::wstring named = LongPath(path);
    if (named.empty()) FailWindows("open", path, ERROR_INVALID_NAME);
    Fd in;
    if (const auto error = veltrano::system::OpenInput(named, in)) {
        if (error.category() == std::system_category()) FailWindows("open", path, static_cast<DWORD>(error.value()));
        if (error == std::errc::is_a_directory) throw OpenInputFailure(name, error);
        Fail("open", name, error.value());
    }
    return in.release();
}

}  // namespace tool
