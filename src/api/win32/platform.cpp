#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "platform.h"

namespace veltrano {

namespace {

// A stream on a handle that CreateFileA opened without inheritance, which
// the C runtime is told of too, so that neither CreateProcess nor _spawn
// passes it on (fopen's handles are inheritable unless asked otherwise).
std::FILE* StreamOn(HANDLE handle, int flags, const char* mode) {
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) {
        CloseHandle(handle);
        return nullptr;
    }
    std::FILE* stream = _fdopen(fd, mode);
    if (stream == nullptr) _close(fd);  // closes the handle too
    return stream;
}

}  // namespace

std::FILE* OpenInput(const char* path) {
    // fopen's "rb" sharing; a directory does not open without
    // FILE_FLAG_BACKUP_SEMANTICS.
    HANDLE handle = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    return StreamOn(handle, _O_RDONLY, "rb");
}

std::FILE* OpenOutput(std::FILE* input, const char* path) {
    BY_HANDLE_FILE_INFORMATION in{};
    BY_HANDLE_FILE_INFORMATION out{};
    auto inputHandle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(input)));
    if (inputHandle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(inputHandle, &in))
        return nullptr;
    // The sharing of fopen's "wb", so that the open input does not block us;
    // OPEN_ALWAYS creates the file but, unlike "wb", does not empty it yet.
    HANDLE handle = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    // A device or a pipe is written as it is: it cannot be the input file.
    // A file is not emptied: EndOutput cuts it to what was written.
    bool usable = GetFileType(handle) != FILE_TYPE_DISK;
    if (!usable) {
        usable = GetFileInformationByHandle(handle, &out) != 0 &&
                 !(in.dwVolumeSerialNumber == out.dwVolumeSerialNumber &&
                   in.nFileIndexHigh == out.nFileIndexHigh && in.nFileIndexLow == out.nFileIndexLow);
    }
    if (!usable) {
        CloseHandle(handle);
        return nullptr;
    }
    return StreamOn(handle, _O_WRONLY, "wb");
}

bool EndOutput(std::FILE* output) {
    const bool flushed = std::fflush(output) == 0;
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(output)));
    if (handle == INVALID_HANDLE_VALUE) return false;
    if (GetFileType(handle) != FILE_TYPE_DISK) return flushed;
    // The handle stands where the writes reached, also after a flush that
    // failed part way: the file ends there.
    return SetEndOfFile(handle) != 0 && flushed;
}

}  // namespace veltrano
