#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include "platform.h"

namespace veltrano {

bool IsDirectory(std::FILE* stream) {
    struct _stat64 st {};
    return _fstat64(_fileno(stream), &st) == 0 && (st.st_mode & _S_IFDIR) != 0;
}

bool IsSameFile(std::FILE* stream, const char* path) {
    BY_HANDLE_FILE_INFORMATION in{};
    BY_HANDLE_FILE_INFORMATION out{};
    auto input = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    if (input == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(input, &in)) return false;
    // No access rights needed to read the identity; share everything so an
    // open input does not block us. Backup semantics lets a directory open.
    HANDLE output = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (output == INVALID_HANDLE_VALUE) return false;
    const bool known = GetFileInformationByHandle(output, &out) != 0;
    CloseHandle(output);
    return known && in.dwVolumeSerialNumber == out.dwVolumeSerialNumber &&
           in.nFileIndexHigh == out.nFileIndexHigh && in.nFileIndexLow == out.nFileIndexLow;
}

}  // namespace veltrano
