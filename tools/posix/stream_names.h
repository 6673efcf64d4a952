// Between the POSIX files of the command: NamesStandardStream with the
// name's status already read, for a look that has it at hand.
#ifndef VELTRANO_TOOLS_POSIX_STREAM_NAMES_H
#define VELTRANO_TOOLS_POSIX_STREAM_NAMES_H

#include <sys/stat.h>

#include <string>

namespace tool {

// As descriptors.h's, with path's status (following links) already read,
// or null where nothing is there.
bool NamesStandardStream(const std::string& path, int fd, const struct stat* named);

}  // namespace tool

#endif
