#include "trees.h"

#include "native.h"
#include "system/directories.h"

namespace tool {

bool IsDirectoryInput(const std::string& input) {
    const std::wstring path = LongPath(input);
    if (path.empty()) return false;
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::string TargetKey(const std::string& output) {
    // Through the \\?\ form, so that a/b and a\b, or a relative and an
    // absolute name of one file, are one key too; folded as the walk folds
    // the names of one folder.
    const std::wstring path = LongPath(output);
    if (path.empty()) return output;
    return Utf8(veltrano::system::FoldCase(path)).value_or(output);
}

}  // namespace tool
