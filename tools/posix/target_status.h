// What a look at an output's name keeps on POSIX: its status through
// links, so that a device is checked against the input before it is opened.
#ifndef VELTRANO_TOOLS_POSIX_TARGET_STATUS_H
#define VELTRANO_TOOLS_POSIX_TARGET_STATUS_H

#include <sys/stat.h>

namespace tool {

using TargetStatus = struct stat;

}  // namespace tool

#endif
