// Directories: a directory's names read once, for a batch of many new
// files into it (an output it did not hold needs no look of its own); a
// tree read one directory at a time, never through a link; which
// directories hold which, by identity; and directories made.
#ifndef VELTRANO_SYSTEM_DIRECTORIES_H
#define VELTRANO_SYSTEM_DIRECTORIES_H

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace veltrano::system {

// How many names to read for a batch of this many new files into one
// directory, 0 for none: from 32 files, up to four a file. For fewer, the
// looks at each target cost less than the listing.
constexpr std::size_t NamesToList(std::size_t files) noexcept { return files >= 32 ? 4 * files : 0; }

// The names a directory held, sorted; none known when it could not be read
// whole or held more than it was asked to read.
class DirectoryNames {
public:
    DirectoryNames() = default;
    explicit DirectoryNames(std::optional<std::vector<std::string>> sorted)
        : read_(sorted.has_value()), names_(sorted ? std::move(*sorted) : std::vector<std::string>()) {}
    bool read() const noexcept { return read_; }
    // False only for a name the directory did not hold.
    bool mayHold(std::string_view name) const {
        return !read_ || std::binary_search(names_.begin(), names_.end(), name, std::less<>());
    }

private:
    bool read_ = false;
    std::vector<std::string> names_;
};

#ifndef _WIN32
// The names in the directory at path, relative to the directory open at
// `at` (AT_FDCWD for the current one), when there are no more than most.
DirectoryNames ListNames(int at, const char* path, std::size_t most);
#endif

// What a name in a directory is, as the directory itself says, never
// through a link: a Windows reparse point (a symbolic link, a junction, a
// mount point) is a link too.
enum class EntryKind { directory, regular, link, special };
struct Entry {
    std::filesystem::path name;  // one component
    EntryKind kind;
};

// One directory of a tree: its volume and node (its file ID on Windows),
// to compare with others of its kind.
struct NodeId {
    std::uint64_t volume = 0;
    std::array<std::uint8_t, 16> node{};
    bool operator==(const NodeId&) const = default;
};

// A tree read depth first, one directory at a time: the root opened, then
// each directory entered by its name from the one above it and left again.
// Each step opens what the one before found, refusing a link at every
// component (O_NOFOLLOW | O_DIRECTORY on POSIX), so the walk never leaves
// the tree however it changes meanwhile. On POSIX the directories above
// are held open, the nearest few at most: one further up is opened again
// from the nearest one still open, component by component, and must be the
// same node, so that a thousand nested folders need no thousand
// descriptors.
class TreeReader {
public:
    TreeReader();
    ~TreeReader();
    TreeReader(const TreeReader&) = delete;
    TreeReader& operator=(const TreeReader&) = delete;

    // The root, which must be a directory (ENOTDIR); a link to one is
    // followed only here, as the caller named it.
    std::error_code Open(const std::filesystem::path& root) noexcept;
    // The current directory's entries, sorted by name: bytewise on POSIX,
    // by code point (UTF-8's order) on Windows; without . and ..
    std::error_code List(std::vector<Entry>& entries);
    // Into the subdirectory of that name; on failure the reader stays where
    // it was. Leave() goes back up once.
    std::error_code Enter(const std::filesystem::path& name) noexcept;
    void Leave() noexcept;
    // The current directory's identity, when the system gives one.
    std::optional<NodeId> Identity() const noexcept;

private:
    struct Level;
    std::vector<Level> levels_;
};

// The identities of path's nearest existing directory (path itself, when it
// is one) and of every directory above it to the root, as the system links
// them (.., not the spelling: a link or a bind mount on the way counts as
// where it leads). `exists` tells whether the first is path itself.
std::error_code AncestorIds(const std::filesystem::path& path, std::vector<NodeId>& chain, bool& exists);

// Makes the directory and its missing parents, as mkdir -p does, each
// open to its owner alone before the creation mask (on Windows, with the
// access its parent passes on); one that is there already is taken as it
// is, anything else there is ENOTDIR.
std::error_code MakeDirectories(const std::filesystem::path& path);

// The name as the system's volumes mostly tell names apart: on Windows
// without regard to case (FoldCase), elsewhere byte for byte.
std::filesystem::path::string_type ComparedName(const std::filesystem::path::string_type& name);
// What no one name holds: the system's separators, and NUL.
extern const std::filesystem::path::string_type kNotInNames;

#ifdef _WIN32
// The name as a case-insensitive volume compares it: in upper case, as the
// system's invariant table maps it.
std::wstring FoldCase(const std::wstring& name);
#endif

}  // namespace veltrano::system

#endif
