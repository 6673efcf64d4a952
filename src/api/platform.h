// The little that differs between platforms in the file driver.
#ifndef VELTRANO_API_PLATFORM_H
#define VELTRANO_API_PLATFORM_H

#include <cstdio>

namespace veltrano {

// True when the open stream is a directory rather than a file.
bool IsDirectory(std::FILE* stream);

// True when path names the file that the open stream reads, through any
// name: the same path, a hard link or a symbolic link.
bool IsSameFile(std::FILE* stream, const char* path);

}  // namespace veltrano

#endif
