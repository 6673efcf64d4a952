// The little that differs between platforms in the file driver.
#ifndef VELTRANO_API_PLATFORM_H
#define VELTRANO_API_PLATFORM_H

#include <cstdio>

namespace veltrano {

// Opens path for reading. Null when it cannot be opened or is a directory.
// Like the output, it is never inherited: a process that the caller starts
// while a call runs gets neither file.
std::FILE* OpenInput(const char* path);

// Opens path for writing at its start, without emptying it, and checks
// through the opened file itself that it is not the file the input stream
// reads, by any name (the same path, a hard link or a symbolic link).
// Deciding on the opened file, not on a second look-up of the name, leaves
// no moment in which the name can be swapped for the input. It is never
// emptied here: an alias that no check can see (a FUSE passthrough reports
// another device for the same file) is then written over only where it was
// read already, block by block, and EndOutput cuts it to the bytes written.
// A file this creates gets the input's permission bits, masked by the
// umask. Null when the output cannot be opened or is the input; then
// nothing was changed.
std::FILE* OpenOutput(std::FILE* input, const char* path);

// Flushes the output and, for a regular file, ends it where its writes
// reached, dropping what an older, longer file held beyond them. False
// when the flush or the cut failed.
bool EndOutput(std::FILE* output);

}  // namespace veltrano

#endif
