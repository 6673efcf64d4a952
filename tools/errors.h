// How the command fails: an error carries the message to print after
// "veltrano: " and the exit status the run ends with.
#ifndef VELTRANO_TOOLS_ERRORS_H
#define VELTRANO_TOOLS_ERRORS_H

#include <stdexcept>
#include <string>

namespace tool {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

class Error : public std::runtime_error {
public:
    Error(int exitCode, const std::string& message)
        : std::runtime_error(message), exitCode_(exitCode) {}
    int exitCode() const { return exitCode_; }

private:
    int exitCode_;
};

// "cannot <what> 'path': <strerror(error)>", an operation failure; Fail
// throws it.
Error Failure(const std::string& what, const std::string& path, int error);
[[noreturn]] void Fail(const std::string& what, const std::string& path, int error);
[[noreturn]] void Usage(const std::string& message);

}  // namespace tool

#endif
