// cmd and PowerShell hand a program its arguments as typed, patterns and
// all: a Windows program expands * and ? itself. The command does it for its
// inputs, before anything is read or made, as dir lists them: in the name
// after the last separator, matched by the file system (its case rules,
// short names and all), sorted without regard to case, with no directories
// (unless -r walks them) and no hidden or system files.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "arguments.h"
#include "descriptors.h"
#include "errors.h"
#include "native.h"

namespace tool {
namespace {

// The names a pattern matches, or none; an error other than "no such file"
// (a folder that cannot be read, one that is not there) ends the run.
std::vector<std::wstring> Matches(const std::string& input, const std::string& folder, bool folders) {
    std::vector<std::wstring> names;
    const std::wstring pattern = LongPath(input);
    if (pattern.empty()) return names;
    WIN32_FIND_DATAW found;
    const HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                             nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) return names;
        FailWindows("list", folder.empty() ? "." : folder, error);
    }
    const DWORD unlisted = (folders ? 0 : FILE_ATTRIBUTE_DIRECTORY) | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    do {
        const std::wstring_view name = found.cFileName;
        if ((found.dwFileAttributes & unlisted) == 0 && name != L"." && name != L"..")
            names.emplace_back(name);
    } while (::FindNextFileW(search, &found));
    const DWORD error = ::GetLastError();
    ::FindClose(search);
    if (error != ERROR_NO_MORE_FILES) FailWindows("list", folder.empty() ? "." : folder, error);
    std::sort(names.begin(), names.end(), [](const std::wstring& a, const std::wstring& b) {
        return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()),
                                      TRUE) == CSTR_LESS_THAN;
    });
    return names;
}

}  // namespace

std::vector<std::string> ExpandWildcards(std::vector<std::string> inputs, bool folders) {
    std::vector<std::string> expanded;
    expanded.reserve(inputs.size());
    for (const std::string& input : inputs) {
        const auto end = input.find_last_of(kSeparators);
        const std::string folder = end == std::string::npos ? std::string() : input.substr(0, end + 1);
        const std::string_view name = std::string_view(input).substr(folder.size());
        // A \\?\ path is taken as it stands, by Windows too: the one way to
        // name a file whose name holds * or ?, which only a file system
        // other than Windows' own can hold.
        if (name.find_first_of("*?") == std::string_view::npos || input.rfind("\\\\?\\", 0) == 0) {
            expanded.push_back(input);
            continue;
        }
        const std::vector<std::wstring> names = Matches(input, folder, folders);
        if (names.empty()) throw NoFileMatches(input);
        for (const std::wstring& match : names) {
            const auto utf8 = Utf8(match);
            if (!utf8) throw MatchNotUnicode(input);
            expanded.push_back(folder + *utf8);
        }
    }
    return expanded;
}

}  // namespace tool
