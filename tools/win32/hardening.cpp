// On Windows no core file is written unless the user set one up, and no
// call stops another process of the same user from reading this one's
// memory: there is nothing to turn off at start-up.
#include "hardening.h"

#include <windows.h>

namespace tool {

void KeepSecretsInProcess() {}

void KeepInMemory(const void* data, std::size_t size) {
    // Past the working set's minimum this fails: then silently, as on Linux.
    if (size > 0) ::VirtualLock(const_cast<void*>(data), size);
}

}  // namespace tool
