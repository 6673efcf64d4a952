#include "hardening.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>

namespace tool {

void KeepSecretsInProcess() {
    // Not dumpable: no core file (SIGQUIT would write the key into one), and
    // other processes of the same user cannot attach or read its memory.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
}

void KeepInMemory(const void* data, std::size_t size) {
    if (size > 0) ::mlock(data, size);
}

}  // namespace tool
