// Descriptors and handles owned, an input opened for reading, and all of a
// buffer written. Both faces and the command stand on these, each with its
// own words: nothing here throws, a failure is a std::error_code
// (std::generic_category for errno, std::system_category for a Windows
// error code).
#ifndef VELTRANO_SYSTEM_FILES_H
#define VELTRANO_SYSTEM_FILES_H

#include <cstddef>
#include <span>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <windows.h>

#include <string>
#else
#include <sys/stat.h>
#endif

namespace veltrano::system {

// A descriptor, closed at the end of its scope unless it is only borrowed
// (a standard stream) or released.
class Fd {
public:
    explicit Fd(int fd = -1, bool owned = true) noexcept : fd_(fd), owned_(owned) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.fd_), owned_(other.owned_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
            owned_ = other.owned_;
        }
        return *this;
    }
    int get() const noexcept { return fd_; }
    int release() noexcept {
        owned_ = false;
        return fd_;
    }
    void reset() noexcept;

private:
    int fd_;
    bool owned_;
};

#ifdef _WIN32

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

#else

// An input file open for reading, and its status when it was opened.
struct Input {
    Fd fd;
    struct stat status {};
};

// Whether a regular file's size is its length: procfs and sysfs show 0 or a
// page whatever they hold, and keep no blocks.
inline bool SizeIsLength(const struct stat& st) noexcept {
    return S_ISREG(st.st_mode) && (st.st_blocks > 0 || st.st_size == 0);
}

// path opened for reading, close-on-exec and never as a controlling
// terminal; a directory is refused with EISDIR. A long regular file is
// advised as read once through.
std::error_code OpenInput(const char* path, Input& into) noexcept;

// All of data to fd, through short writes and interrupts.
std::error_code WriteAll(int fd, std::span<const std::byte> data) noexcept;

#endif

}  // namespace veltrano::system

#endif
