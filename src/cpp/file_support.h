// What the file code of the C++ interface shares: its error and an owned
// descriptor.
#ifndef VELTRANO_CPP_FILE_SUPPORT_H
#define VELTRANO_CPP_FILE_SUPPORT_H

#include <unistd.h>

#include <filesystem>
#include <string>

namespace veltrano::detail {

// std::filesystem_error "veltrano: <what>" with the path and errno's code.
[[noreturn]] void ThrowFileError(const std::string& what, const std::filesystem::path& path,
                                 int error);

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

}  // namespace veltrano::detail

#endif
