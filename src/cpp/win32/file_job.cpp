// One file's input on Windows: opened by its \\?\ UTF-16 path, shared for
// reading alone, so that a file another program is writing is refused and
// none can change it while it is read; given to the AtomicFile and the pump
// as a C runtime descriptor in binary mode.
#include <fcntl.h>
#include <io.h>

#include "file_support.h"
#include "windows_error.h"
#include "pump.h"
#include "system/files.h"
#include "system/paths.h"

namespace veltrano {

namespace fs = std::filesystem;
using Reason = FileError::Reason;

namespace {

system::Fd OpenInput(const fs::path& input) {
    const std::wstring extended = system::ExtendedPath(input);
    if (extended.empty()) detail::ThrowWindows(Reason::open_input, input, ::GetLastError());
    system::Fd fd;
    if (const auto error = system::OpenInput(extended, fd)) throw FileError(Reason::open_input, input, error);
    return fd;
}

}  // namespace

detail::FileJob::FileJob(const fs::path& input, const fs::path& output, const FileOptions& options,
                         AtomicFile::Observer* observer, DirectoryCache*)
    : input_(input), in_(OpenInput(input)), observer_(observer) {
    LARGE_INTEGER size{};
    const HANDLE file = system::HandleOf(in_.get());
    if (::GetFileType(file) == FILE_TYPE_DISK && ::GetFileSizeEx(file, &size)) regular_ = size_ = size.QuadPart;
    try {
        // Each file opens its own directory here (atomic_file.cpp
        // says why): a batch's cache of them has nothing to give.
        out_ = std::make_unique<AtomicFile>(output, AtomicFile::Options{.overwrite = options.overwrite,
                                                                        .sync = options.sync,
                                                                        .source = in_.get(),
                                                                        .observer = observer});
    } catch (const FileError& e) {
        if (e.reason() == Reason::same_file) throw FileError(Reason::same_file, input, output, e.code());
        throw;
    }
}

std::size_t detail::FileJob::read(std::span<std::byte> into) {
    const HANDLE file = system::HandleOf(in_.get());
    DWORD n = 0;
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(into.size(), DWORD{1} << 30));
    if (!::ReadFile(file, into.data(), ask, &n, nullptr)) detail::ThrowWindows(Reason::read, input_, ::GetLastError());
    read_ += n;
    if (n == 0) {
        detail::CheckLength(size_, read_, input_, observer_);
        size_ = -1;  // told once
    }
    return n;
}

}  // namespace veltrano
