// The registry of what a signal or the console's close must undo; what
// ends the run and undoes it is each system's (posix/cleanup.cpp,
// win32/cleanup.cpp), and so is the warning, which names the file as that
// system holds its name.
#include "cleanup.h"

#include "cleanup_registry.h"

namespace tool {

Cleanup& Registry() {
    static Cleanup* cleanup = new Cleanup;
    return *cleanup;
}

veltrano::AtomicFile::Observer& TemporaryCleanup() { return Registry(); }

void RegisterOutputRewind(int fd, off_t offset) {
    auto lock = Registry().lock();
    Registry().rewindFd = fd;
    Registry().rewindTo = offset;
}

void UnregisterOutputRewind() {
    auto lock = Registry().lock();
    Registry().rewindFd = -1;
}

}  // namespace tool
