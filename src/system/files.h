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

}  // namespace veltrano::system

// Each system's handles and calls, on the Fd above.
#ifdef _WIN32
#include "system/win32/files.h"
#else
#include "system/posix/files.h"
#endif

#endif
