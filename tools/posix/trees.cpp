/*
 * Asks stat whether an input is a directory; a failed look counts as no.
 */
#include "trees.h"

#include <sys/stat.h>

namespace tool {

bool IsDirectoryInput(const std::string& input) {
    struct stat st {};
    return ::stat(input.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string TargetKey(const std::string& output) { return output; }

}  // namespace tool
