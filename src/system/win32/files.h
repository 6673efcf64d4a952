// Windows' owned handle, and its opening of an input and writing all of a
// buffer; included by system/files.h, after Fd.
#ifndef VELTRANO_SYSTEM_WIN32_FILES_H
#define VELTRANO_SYSTEM_WIN32_FILES_H

#include <windows.h>

#include <span>
#include <string>
#include <system_error>
#include <utility>

namespace veltrano::system {

class Handle {
public:
    explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) noexcept : handle_(handle) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& other) noexcept : handle_(other.release()) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = other.release();
        }
        return *this;
    }
    HANDLE get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    HANDLE release() noexcept { return std::exchange(handle_, INVALID_HANDLE_VALUE); }
    void reset() noexcept {
        if (*this) ::CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE handle_;
};

// The handle behind a C runtime descriptor; INVALID_HANDLE_VALUE if none.
HANDLE HandleOf(int fd) noexcept;

// The file at a path in the \\?\ form (paths.h), opened for reading and
// shared for reading alone, so that a file another program is writing is
// refused and none can change it while it is read; as a C runtime
// descriptor in binary mode. A directory is refused with EISDIR, a
// descriptor the runtime has no room for with EMFILE (both generic).
std::error_code OpenInput(const std::wstring& extended, Fd& into) noexcept;

// All of data to the handle, in pieces WriteFile takes.
std::error_code WriteAll(HANDLE out, std::span<const std::byte> data) noexcept;

}  // namespace veltrano::system

#endif
