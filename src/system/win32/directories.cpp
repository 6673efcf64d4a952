#include "system/directories.h"

#include <cstring>
#include <new>

#include "system/files.h"
#include "system/identity.h"
#include "system/paths.h"

namespace veltrano::system {
namespace {

// The code is read while the return value is built, before the caller's local handles close and
// could change it.
std::error_code LastError() noexcept { return {static_cast<int>(::GetLastError()), std::system_category()}; }

std::optional<NodeId> IdOf(HANDLE handle) noexcept {
    // The 128-bit ID where the volume gives one, else the 64-bit index,
    // which NTFS's 128-bit ID is with zeros after it.
    for (const bool wide : {true, false}) {
        if (const auto identity = IdentityOf(handle, wide)) {
            NodeId id;
            id.volume = identity->volume;
            id.node = identity->id;
            return id;
        }
    }
    // A volume that answers neither query yields no identity, which callers must not take for an
    // error.
    return std::nullopt;
}

// A directory itself, not what a reparse point leads to: ERROR_DIRECTORY
// for anything else, a link included.
std::error_code OpenDirectory(const std::wstring& extended, bool followLink, Handle& into) noexcept {
    // CreateFileW opens a directory only with backup semantics. The reparse flag opens a link
    // itself, so that the attributes below show it as one.
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (followLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    Handle handle(::CreateFileW(extended.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                flags, nullptr));
    if (!handle) return LastError();
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle.get(), &info)) return LastError();
    // The same flags open ordinary files too, so the attributes must decide. When links are
    // followed, the handle is already on the target.
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (!followLink && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)))
        return {ERROR_DIRECTORY, std::system_category()};
    // Assigned only after every check, so a failed call leaves the caller's handle as it was.
    into = std::move(handle);
    return {};
}

std::wstring Child(const std::wstring& directory, const std::wstring& name) {
    return directory.ends_with(L'\\') ? directory + name : directory + L'\\' + name;
}

// The directory above, without its final backslash except at a volume's
// root (\\?\C:\); empty above that.
std::wstring Parent(const std::wstring& extended) {
    if (extended.ends_with(L":\\")) return {};
    // The final backslash goes first, or DirectoryOf would give the same directory back.
    // \\?\C:\a\b gives \\?\C:\a, then \\?\C:\, then empty.
    std::wstring up = DirectoryOf(extended.ends_with(L'\\') ? extended.substr(0, extended.size() - 1) : extended);
    if (up.size() <= 4) return {};  // \\?\ alone
    if (!up.ends_with(L":\\") && up.ends_with(L'\\')) up.pop_back();
    return up;
}

// UTF-16 in code point order, which is UTF-8's: surrogates (D800-DFFF)
// stand for code points above every unit from E000.
bool CodePointLess(const std::wstring& a, const std::wstring& b) noexcept {
    const auto rank = [](wchar_t unit) {
        const unsigned u = static_cast<unsigned>(unit);
        // Surrogates move to F800-FFFF and E000-FFFF drops to D800-F7FF, closing the gap. So FF5E
        // ranks as F75E, below the lead surrogate D83D at F83D, though its raw value is higher.
        return u >= 0xD800 && u < 0xE000 ? u + 0x2000 : u >= 0xE000 ? u - 0x800 : u;
    };
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return rank(a[i]) < rank(b[i]);
    return a.size() < b.size();
}

}  // namespace

// No handle is kept for a level, so depth costs memory but no handles, and each step names its
// directory by the whole path.
struct TreeReader::Level {
    std::wstring path;  // in the \\?\ form
    std::optional<NodeId> id;
};

// Defined here because the vector needs Level complete to destroy its elements.
TreeReader::TreeReader() = default;
TreeReader::~TreeReader() = default;

std::error_code TreeReader::Open(const std::filesystem::path& root) noexcept {
    // A failed Open therefore leaves no level at all, not the previous tree.
    levels_.clear();
    // The strings and the vector allocate, and an exception leaving a noexcept function would end
    // the program.
    try {
        std::wstring extended = ExtendedPath(root);
        if (extended.empty()) return LastError();
        if (IsDevicePath(extended)) return std::make_error_code(std::errc::not_a_directory);
        Handle handle;
        if (const std::error_code error = OpenDirectory(extended, true, handle))
            return error.value() == ERROR_DIRECTORY ? std::make_error_code(std::errc::not_a_directory) : error;
        levels_.push_back({std::move(extended), IdOf(handle.get())});
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
    return {};
}

std::error_code TreeReader::List(std::vector<Entry>& entries) {
    entries.clear();
    WIN32_FIND_DATAW data{};
    const std::wstring pattern = Child(levels_.back().path, L"*");
    const HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                           FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) {
        // A volume's empty root has not even . and ..
        return ::GetLastError() == ERROR_FILE_NOT_FOUND ? std::error_code() : LastError();
    }
    std::error_code error;
    do {
        const std::wstring name(data.cFileName);
        // In a do-while, continue goes on to the FindNextFileW condition, so the search still
        // advances.
        if (name == L"." || name == L"..") continue;
        const DWORD attributes = data.dwFileAttributes;
        // The link test comes first because a junction or directory link carries the directory
        // attribute as well.
        const EntryKind kind = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? EntryKind::link
                               : (attributes & FILE_ATTRIBUTE_DIRECTORY)   ? EntryKind::directory
                               : (attributes & FILE_ATTRIBUTE_DEVICE)      ? EntryKind::special
                                                                           : EntryKind::regular;
        entries.push_back({std::filesystem::path(name), kind});
    } while (::FindNextFileW(find, &data));
    // Read before FindClose, which may replace the error. Running out of files is the normal end.
    if (::GetLastError() != ERROR_NO_MORE_FILES) error = LastError();
    ::FindClose(find);
    // A listing cut short is dropped whole, so that no caller takes it for complete.
    if (error) {
        entries.clear();
        return error;
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return CodePointLess(a.name.native(), b.name.native()); });
    return {};
}

std::error_code TreeReader::Enter(const std::filesystem::path& name) noexcept {
    try {
        std::wstring path = Child(levels_.back().path, name.native());
        Handle handle;
        if (const std::error_code error = OpenDirectory(path, false, handle)) return error;
        // The level is added last, so any failure leaves the reader in the directory where it was.
        levels_.push_back({std::move(path), IdOf(handle.get())});
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
    return {};
}

// Pairs with one successful Enter; leaving the root would empty the stack that the other methods
// read from.
void TreeReader::Leave() noexcept { levels_.pop_back(); }

std::optional<NodeId> TreeReader::Identity() const noexcept { return levels_.back().id; }

std::error_code AncestorIds(const std::filesystem::path& path, std::vector<NodeId>& chain, bool& exists) {
    chain.clear();
    exists = true;
    std::wstring at = ExtendedPath(path.empty() ? std::filesystem::path(L".") : path);
    if (at.empty()) return LastError();
    Handle handle;
    for (;;) {
        const std::error_code error = OpenDirectory(at, true, handle);
        if (!error) break;
        // Only a missing name sends the search upwards. With just \\?\C:\a there, \\?\C:\a\b\c
        // fails twice, then stops at a with exists false.
        if (error.value() != ERROR_FILE_NOT_FOUND && error.value() != ERROR_PATH_NOT_FOUND) return error;
        exists = false;
        at = Parent(at);
        if (at.empty()) return error;
    }
    // Up from where it truly is, links and junctions on the way resolved.
    std::wstring final(32768, L'\0');
    const DWORD n = ::GetFinalPathNameByHandleW(handle.get(), final.data(), static_cast<DWORD>(final.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    // On success n excludes the terminating NUL; for a short buffer it is the size needed, so n
    // must be below the size. Otherwise the climb goes by the spelling.
    if (n > 0 && n < final.size()) {
        final.resize(n);
        at = final;
    }
    for (bool first = true; !at.empty(); at = Parent(at), first = false) {
        if (!first && OpenDirectory(at, true, handle)) break;  // a share's root above may not open
        // The first round uses the handle already open. A directory without an identity is left
        // out, and the climb goes on.
        if (const auto id = IdOf(handle.get())) chain.push_back(*id);
    }
    return {};
}

namespace {

// The directory itself first: a tree's folders come parents first, so only
// the top one ever has parents to make. \\?\C:\ and a share are there.
std::error_code MakeExtended(const std::wstring& extended) {
    if (::CreateDirectoryW(extended.c_str(), nullptr)) return {};
    DWORD error = ::GetLastError();
    // This error means that a parent is missing. The recursion ends at the first ancestor that can
    // be made or is there, or when Parent has nothing left.
    if (error == ERROR_PATH_NOT_FOUND) {
        const std::wstring up = Parent(extended);
        if (up.empty()) return {static_cast<int>(error), std::system_category()};
        if (const std::error_code made = MakeExtended(up)) return made;
        if (::CreateDirectoryW(extended.c_str(), nullptr)) return {};
        // If another process made the directory in between, this is an already-exists error, which
        // the attribute check below accepts.
        error = ::GetLastError();
    }
    // A volume's root or a share says it is denied, not that it exists.
    const DWORD attributes = ::GetFileAttributesW(extended.c_str());
    // Reports why the creation failed, not why the attributes could not be read.
    if (attributes == INVALID_FILE_ATTRIBUTES) return {static_cast<int>(error), std::system_category()};
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return std::make_error_code(std::errc::not_a_directory);
    return {};
}

}  // namespace

std::error_code MakeDirectories(const std::filesystem::path& path) {
    const std::wstring full = ExtendedPath(path);
    if (full.empty()) return LastError();
    if (IsDevicePath(full)) return std::make_error_code(std::errc::not_a_directory);
    return MakeExtended(full.ends_with(L'\\') && !full.ends_with(L":\\") ? full.substr(0, full.size() - 1) : full);
}

std::wstring FoldCase(const std::wstring& name) {
    // LCMapStringEx rejects a length of zero.
    if (name.empty()) return name;
    std::wstring folded(name.size(), L'\0');
    const int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, name.c_str(), static_cast<int>(name.size()),
                                  folded.data(), static_cast<int>(folded.size()), nullptr, nullptr, 0);
    // If the mapping fails, the name is compared as spelled.
    if (n <= 0) return name;
    folded.resize(static_cast<std::size_t>(n));
    return folded;
}

std::wstring ComparedName(const std::wstring& name) { return FoldCase(name); }

// The length is given because a plain literal would end at the NUL and lose it.
const std::wstring kNotInNames(L"/\\\0", 3);

}  // namespace veltrano::system
