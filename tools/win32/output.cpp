// Outputs written in place on Windows: standard output, wherever it goes,
// and the system's devices (NUL, CON, COM1, ...), which Windows names in
// any folder. There are no FIFOs or sockets to open by name, and no names
// of a descriptor: any other name is a file, through an AtomicFile.
#include <fcntl.h>
#include <io.h>

#include "cleanup.h"
#include "descriptors.h"
#include "errors.h"
#include "output.h"
#include "native.h"

namespace tool {
namespace {

bool IsDeviceName(const std::string& target) { return LongPath(target).rfind(L"\\\\.\\", 0) == 0; }

// The device that a name which looks like a file's stands for, as Windows
// reads it ("AUX" for aux.txt, "COM1" for out\COM1.vt), in capitals;
// empty for a name given as a device (\\.\COM1), which says what it is.
std::string DeviceOf(const std::string& target) {
    const auto slash = [&](std::size_t i) { return target[i] == '\\' || target[i] == '/'; };
    if (target.size() >= 4 && slash(0) && slash(1) && target[2] == '.' && slash(3)) return {};
    const auto name = Utf8(LongPath(target).substr(4));
    if (!name) return {};
    std::string device = *name;
    for (char& c : device)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return device;
}

}  // namespace

// Names are compared as Windows compares them (case, short names), which a
// sorted list of what a directory holds cannot do: every target is looked
// at, as on POSIX where the directory could not be read.
DirectoryNames NamesIn(const std::string&, std::size_t) { return {}; }

Target LookAt(const std::string& target, const DirectoryNames*) {
    Target looked;
    looked.standardOutput = NamesStandardStream(target, 1);
    looked.inPlace = looked.standardOutput || IsDeviceName(target);
    return looked;
}

std::unique_ptr<Output> Output::Open(const std::string& target, const Target& looked, int input,
                                     const Options& options) {
    if (looked.standardOutput) return WrittenInPlace::StandardOutput(input, options);
    if (looked.inPlace) {
        // aux.txt, COM1.vt, PRN in any folder: a user who meant a file would
        // otherwise see it done and find none. NUL is the way to discard.
        if (const std::string device = DeviceOf(target); !device.empty() && device != "NUL")
            Say(DeviceNotFile(target, device));
        return WrittenInPlace::Device(target, looked, input, options);
    }
    // The writer refuses the input under any name, and a directory.
    return std::make_unique<ReplacedAtomically>(target, input, options);
}

// Creates the directory and its missing parents, as mkdir -p does; each
// gets the access its parent passes on.
void MakeDirectories(const std::string& path) {
    const std::wstring full = LongPath(path);
    if (full.empty() || full.rfind(L"\\\\.\\", 0) == 0) Fail("create directory", path, ENOTDIR);
    // \\?\C:\ and \\?\UNC\server\share\ are there, not to be made.
    std::size_t start = 7;
    if (full.rfind(L"\\\\?\\UNC\\", 0) == 0) {
        start = full.find(L'\\', full.find(L'\\', 8) + 1);
        if (start == std::wstring::npos) return;
        ++start;
    }
    for (std::size_t end = full.find(L'\\', start);; end = full.find(L'\\', end + 1)) {
        const std::wstring prefix = full.substr(0, end);
        if (!::CreateDirectoryW(prefix.c_str(), nullptr)) {
            const DWORD error = ::GetLastError();
            if (error != ERROR_ALREADY_EXISTS) FailWindows("create directory", path, error);
            const DWORD attributes = ::GetFileAttributesW(prefix.c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
                Fail("create directory", path, ENOTDIR);
        }
        if (end == std::wstring::npos || end + 1 == full.size()) return;
    }
}

std::unique_ptr<WrittenInPlace> WrittenInPlace::StandardOutput(int input, const Options& options) {
    std::unique_ptr<WrittenInPlace> out(new WrittenInPlace(kStandardOutput, 1, false));
    RequireStandardStream(1, out->name());
    const HANDLE handle = HandleOf(1);
    if (SameFile(handle, HandleOf(input))) throw InputFile(out->name());
    if (options.refuseTerminal && IsConsole(1)) RefuseTerminal();
    // "> file" and ">> file" write at the end: only then can cutting back
    // restore what was there. A file written in its middle is left as the
    // run leaves it.
    LARGE_INTEGER at{}, size{};
    if (::GetFileType(handle) != FILE_TYPE_DISK || !::SetFilePointerEx(handle, {}, &at, FILE_CURRENT) ||
        !::GetFileSizeEx(handle, &size) || at.QuadPart < size.QuadPart)
        return out;
    out->rewindTo_ = at.QuadPart;
    RegisterOutputRewind(1, at.QuadPart);
    return out;
}

std::unique_ptr<WrittenInPlace> WrittenInPlace::Device(const std::string& target, const Target&, int,
                                                       const Options& options) {
    const HANDLE device = ::CreateFileW(LongPath(target).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) FailWindows("open", target, ::GetLastError());
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(device), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(device);
        Fail("open", target, EMFILE);
    }
    std::unique_ptr<WrittenInPlace> out(new WrittenInPlace(target, fd, true));
    if (options.refuseTerminal && IsConsole(fd)) RefuseTerminal();
    return out;
}

}  // namespace tool
