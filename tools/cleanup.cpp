// The registry of what a signal or the console's close must undo; what
// ends the run and undoes it is each system's (posix/cleanup.cpp,
// win32/cleanup.cpp).
#include "cleanup.h"

#include <string>

#include "cleanup_registry.h"
#include "errors.h"
#ifdef _WIN32
#include "platform_win32.h"
#endif

namespace tool {

void Cleanup::warning(const std::filesystem::path& file, std::string_view what, std::error_code code) {
#ifdef _WIN32
    const std::string name = Utf8(file.native()).value_or("?");
#else
    const std::string name = file.string();
#endif
    Say(FileWarning(name, what, code));
}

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
