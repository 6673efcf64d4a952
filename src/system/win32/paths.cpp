#include "system/paths.h"

#include <windows.h>

#include <cwchar>
#include <vector>

namespace veltrano::system {

namespace {

bool StartsWith(const std::wstring& text, const wchar_t* prefix) {
    return text.compare(0, std::wcslen(prefix), prefix) == 0;
}

}  // namespace

std::wstring ExtendedPath(const std::filesystem::path& path) {
    const std::wstring& given = path.native();
    // Already exact: the system takes it as it stands.
    if (StartsWith(given, L"\\\\?\\")) return given;
    if (given.empty() || given.find(L'\0') != std::wstring::npos) {
        ::SetLastError(ERROR_INVALID_NAME);
        return {};
    }
    // The size first, then the text; a change of the current directory in
    // between can ask for more room once more.
    std::vector<wchar_t> full(MAX_PATH);
    for (;;) {
        const DWORD n = ::GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (n == 0) return {};
        if (n < full.size()) {
            full.resize(n);
            break;
        }
        full.resize(n);
    }
    std::wstring text(full.begin(), full.end());
    if (StartsWith(text, L"\\\\.\\") || StartsWith(text, L"\\\\?\\")) return text;
    if (StartsWith(text, L"\\\\")) return L"\\\\?\\UNC\\" + text.substr(2);
    return L"\\\\?\\" + text;
}

bool IsDevicePath(const std::wstring& extended) {
    if (StartsWith(extended, L"\\\\.\\")) return true;
    // \\?\C: without a backslash is the volume itself, not its root.
    return extended.size() == 6 && StartsWith(extended, L"\\\\?\\") && extended[5] == L':';
}

// Only a backslash separates: in the \\?\ form a / is no separator.
std::wstring NameOf(const std::wstring& extended) {
    const std::size_t slash = extended.rfind(L'\\');
    return slash == std::wstring::npos ? extended : extended.substr(slash + 1);
}

std::wstring DirectoryOf(const std::wstring& extended) {
    const std::size_t slash = extended.rfind(L'\\');
    return slash == std::wstring::npos ? std::wstring() : extended.substr(0, slash + 1);
}

}  // namespace veltrano::system
