/*
 * Turns a failure into a thrown Error, with exit status 1 from Fail and 2 from Usage.
 */
#include "errors.h"

#include <cstring>

namespace tool {

void Fail(const std::string& what, const std::string& path, int error) {
    throw Error(kExitFailure, "cannot " + what + " '" + path + "': " + std::strerror(error));
}

void Usage(const std::string& message) { throw Error(kExitUsage, message); }

}  // namespace tool
