// The pump's reads, writes and wake-up on Windows, over C runtime
// descriptors and the handles behind them, and the extent of a regular
// input. A read cannot wait on the wake as well: the wake cancels the read
// that waits instead.
#include <io.h>

#include <algorithm>
#include <cstdint>

#include "windows_error.h"
#include "pump.h"
#include "pump_io.h"
#include "system/files.h"

namespace veltrano::detail {
namespace {

using system::HandleOf;

}  // namespace

Wake::Wake() noexcept { state_.event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }

Wake::~Wake() {
    if (state_.event != nullptr) ::CloseHandle(state_.event);
    if (const HANDLE reader = state_.reader.load()) ::CloseHandle(reader);
}

bool Wake::usable() const noexcept { return state_.event != nullptr; }

void Wake::Signal() noexcept {
    ::SetEvent(state_.event);
    const HANDLE reader = state_.reader.load();
    if (reader == nullptr) return;
    // A reader that looked at the event just before it was set may not have
    // begun its read yet, and a cancel finds nothing to call off until it
    // has: tried again while it is there, for a while (a read the system
    // cannot call off, as under Wine on a pipe of the host's, is not waited
    // for forever).
    for (int tries = 0; tries < 200 && state_.reading.load(); ++tries) {
        if (::CancelSynchronousIo(reader)) return;
        ::Sleep(1);
    }
}

std::optional<std::size_t> ReadFull(int fd, std::span<std::byte> data, const std::filesystem::path& name,
                                    const Wake* wake, std::size_t& filled) {
    const HANDLE in = HandleOf(fd);
    std::size_t got = 0;
    while (got < data.size()) {
        DWORD n = 0;
        const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(data.size() - got, DWORD{1} << 30));
        // A read that waits on a quiet pipe is cancelled by the wake; one
        // signalled already is not begun.
        if (wake != nullptr) {
            // The one reading thread, once: the wake keeps its handle.
            HANDLE self = nullptr;
            if (wake->state_.reader.load() == nullptr &&
                ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &self,
                                  THREAD_TERMINATE, FALSE, 0))
                wake->state_.reader.store(self);
            wake->state_.reading.store(true);
            if (::WaitForSingleObject(wake->state_.event, 0) == WAIT_OBJECT_0) {
                wake->state_.reading.store(false);
                return std::nullopt;
            }
        }
        const BOOL done = ::ReadFile(in, data.data() + got, ask, &n, nullptr);
        const DWORD error = done ? 0 : ::GetLastError();
        if (wake != nullptr) wake->state_.reading.store(false);
        if (!done) {
            if (error == ERROR_OPERATION_ABORTED && wake != nullptr) return std::nullopt;
            if (error == ERROR_BROKEN_PIPE) break;  // its writer closed it: the end
            ThrowWindows(FileError::Reason::read, name, error);
        }
        if (n == 0) break;
        got += n;
        filled = std::max(filled, got);
    }
    return got;
}

void WriteFull(int fd, std::span<const std::byte> data, const std::filesystem::path& name) {
    if (const auto error = system::WriteAll(HandleOf(fd), data)) throw FileError(FileError::Reason::write, name, error);
}

// Large pages need a privilege users do not hold: none asked for.
void AdviseHugePages(std::byte*, std::size_t) noexcept {}

InputExtent ExtentOf(int fd) {
    const HANDLE in = HandleOf(fd);
    LARGE_INTEGER size{}, at{};
    if (::GetFileType(in) != FILE_TYPE_DISK || !::GetFileSizeEx(in, &size) ||
        !::SetFilePointerEx(in, {}, &at, FILE_CURRENT))
        return {};
    return {std::max<std::int64_t>(size.QuadPart - at.QuadPart, 0), true};
}

}  // namespace veltrano::detail
