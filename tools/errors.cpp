#include "errors.h"

#include <cerrno>
#include <cstring>

namespace tool {

void Fail(const std::string& what, const std::string& path, int error) {
    throw Error(kExitFailure, "cannot " + what + " '" + path + "': " + std::strerror(error));
}

void Usage(const std::string& message) { throw Error(kExitUsage, message); }

void FailToOpenInput(const std::string& path, int error) {
    if (error != EISDIR) Fail("open", path, error);
    throw Error(kExitFailure, "cannot open '" + path + "': " + std::strerror(error) +
                                  " (a directory goes as an archive: tar c '" + path +
                                  "' | veltrano encrypt ...)");
}

}  // namespace tool
