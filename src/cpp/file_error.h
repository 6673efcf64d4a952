// How the library's file code throws FileError, and the words it shares
// with its observer; free of system headers, for the pump's portable part.
#ifndef VELTRANO_CPP_FILE_ERROR_H
#define VELTRANO_CPP_FILE_ERROR_H

#include <filesystem>
#include <string_view>

#include "veltrano.hpp"

namespace veltrano::detail {

// FileError for the reason, with the path and errno's code.
[[noreturn]] void Throw(FileError::Reason reason, const std::filesystem::path& path, int error);

// The words of an input whose size changed while it was read: the error
// when it shrank, the observer's warning when it grew.
inline constexpr std::string_view kSizeChanged = "file size changed while reading";

}  // namespace veltrano::detail

#endif
