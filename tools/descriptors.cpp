// File descriptors: owned ones, and the standard streams that were closed
// when the command started.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "tool.h"

namespace tool {
namespace {
bool g_closed[3] = {};
}

Fd::~Fd() {
    if (owned_ && fd_ >= 0) ::close(fd_);
}

void ReserveStandardStreams() {
    for (int fd = 0; fd < 3; ++fd) {
        // EBADF alone means a closed descriptor. Going upwards, the lower numbers are already
        // taken when open looks for a free one.
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        g_closed[fd] = true;
        // open takes the lowest free number, which is this one.
        if (::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) break;
    }
}

void RequireStandardStream(int fd, const std::string& name) {
    if (fd >= 0 && fd < 3 && g_closed[fd]) Fail(fd == 0 ? "read" : "write", name, EBADF);
}

}  // namespace tool
