#include "trees.h"

#include "platform_win32.h"

namespace tool {

bool IsDirectoryInput(const std::string& input) {
    const std::wstring path = LongPath(input);
    if (path.empty()) return false;
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::string TargetKey(const std::string& output) {
    // Through the \\?\ form, so that a/b and a\b, or a relative and an
    // absolute name of one file, are one key too.
    const std::wstring path = LongPath(output);
    if (path.empty()) return output;
    // Letter by letter, without a language's rules (no Turkish dotted i),
    // as the file systems of Windows compare names.
    std::wstring upper(path.size(), L'\0');
    const int size = static_cast<int>(path.size());
    if (::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, path.data(), size, upper.data(), size, nullptr,
                        nullptr, 0) != size)
        return output;
    return Utf8(upper).value_or(output);
}

}  // namespace tool
