// What a look at an output's name keeps on Windows: nothing, since a device
// is known by its name alone and opened by it.
#ifndef VELTRANO_TOOLS_WIN32_TARGET_STATUS_H
#define VELTRANO_TOOLS_WIN32_TARGET_STATUS_H

namespace tool {

struct TargetStatus {};

}  // namespace tool

#endif
