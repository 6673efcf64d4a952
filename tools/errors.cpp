#include "errors.h"

#include <cstring>

namespace tool {

Error Failure(const std::string& what, const std::string& path, int error) {
    return Error(kExitFailure, "cannot " + what + " '" + path + "': " + std::strerror(error));
}

void Fail(const std::string& what, const std::string& path, int error) { throw Failure(what, path, error); }

void Usage(const std::string& message) { throw Error(kExitUsage, message); }

}  // namespace tool
