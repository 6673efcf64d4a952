#include "system/directories.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "system/files.h"

namespace veltrano::system {

DirectoryNames ListNames(int at, const char* path, std::size_t most) {
    const int fd = ::openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return {};  // a drop box: each name is looked at
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        ::close(fd);
        return {};
    }
    std::vector<std::string> names;
    bool whole = true;
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        if (names.size() == most) {
            whole = false;
            break;
        }
        names.emplace_back(entry->d_name);
    }
    if (errno != 0) whole = false;
    ::closedir(listing);
    if (!whole) return {};
    std::sort(names.begin(), names.end());
    return DirectoryNames(std::move(names));
}

}  // namespace veltrano::system

namespace veltrano::system {
namespace {

// Directories held open above the current one: enough that a tree of
// common depth never opens one twice, few enough for any descriptor limit.
constexpr std::size_t kOpenLevels = 16;

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::error_code Errno() noexcept { return {errno, std::generic_category()}; }

NodeId IdOf(const struct stat& st) noexcept {
    NodeId id;
    id.volume = static_cast<std::uint64_t>(st.st_dev);
    const auto node = static_cast<std::uint64_t>(st.st_ino);
    std::memcpy(id.node.data(), &node, sizeof node);
    return id;
}

EntryKind KindOf(mode_t mode) noexcept {
    if (S_ISDIR(mode)) return EntryKind::directory;
    if (S_ISREG(mode)) return EntryKind::regular;
    if (S_ISLNK(mode)) return EntryKind::link;
    return EntryKind::special;
}

}  // namespace

struct TreeReader::Level {
    Fd fd;             // -1 while closed, to be opened again from above
    std::string name;  // in the level above; empty for the root
    NodeId id;
};

TreeReader::TreeReader() = default;
TreeReader::~TreeReader() = default;

std::error_code TreeReader::Open(const std::filesystem::path& root) noexcept {
    levels_.clear();
    Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return Errno();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Errno();
    try {
        levels_.push_back({std::move(fd), {}, IdOf(st)});
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
    return {};
}

std::error_code TreeReader::List(std::vector<Entry>& entries) {
    entries.clear();
    // Opened again, at where the level's own descriptor stands, so that the
    // listing's descriptor is its own to close.
    const int at = levels_.back().fd.get();
    const int fd = ::openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Errno();
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        const std::error_code error = Errno();
        ::close(fd);
        return error;
    }
    std::error_code error;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            if (errno != 0) error = Errno();
            break;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        EntryKind kind = EntryKind::special;
        switch (entry->d_type) {
            case DT_DIR: kind = EntryKind::directory; break;
            case DT_REG: kind = EntryKind::regular; break;
            case DT_LNK: kind = EntryKind::link; break;
            case DT_UNKNOWN: {
                // Some file systems leave the type to a look of its own.
                struct stat st {};
                if (::fstatat(at, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    if (errno == ENOENT) continue;  // gone meanwhile
                    error = Errno();
                    break;
                }
                kind = KindOf(st.st_mode);
                break;
            }
            default: kind = EntryKind::special;
        }
        if (error) break;
        entries.push_back({std::filesystem::path(std::string(name)), kind});
    }
    ::closedir(listing);
    if (error) {
        entries.clear();
        return error;
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name.native() < b.name.native(); });
    return {};
}

std::error_code TreeReader::Enter(const std::filesystem::path& name) noexcept {
    // The current level, opened again from the nearest open one above it
    // when it was closed; each step must find the node it found before.
    // Only the nearest few stay open again; those further up are passed
    // through, one descriptor at a time.
    std::size_t open = levels_.size() - 1;
    while (levels_[open].fd.get() < 0) --open;
    Fd through;
    for (std::size_t i = open + 1; i < levels_.size(); ++i) {
        const int above = levels_[i - 1].fd.get() >= 0 ? levels_[i - 1].fd.get() : through.get();
        Fd fd(::openat(above, levels_[i].name.c_str(), kDirectoryFlags));
        if (fd.get() < 0) return Errno();
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return Errno();
        if (!(IdOf(st) == levels_[i].id)) return std::make_error_code(std::errc::no_such_file_or_directory);
        if (i + kOpenLevels >= levels_.size())
            levels_[i].fd = std::move(fd);
        else
            through = std::move(fd);
    }
    Fd fd(::openat(levels_.back().fd.get(), name.c_str(), kDirectoryFlags));
    if (fd.get() < 0) return Errno();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Errno();
    try {
        levels_.push_back({std::move(fd), name.native(), IdOf(st)});
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
    // The root and the nearest few stay open; the one just beyond them closes.
    if (levels_.size() > kOpenLevels + 1) levels_[levels_.size() - kOpenLevels - 1].fd.reset();
    return {};
}

void TreeReader::Leave() noexcept { levels_.pop_back(); }

std::optional<NodeId> TreeReader::Identity() const noexcept { return levels_.back().id; }

std::error_code AncestorIds(const std::filesystem::path& path, std::vector<NodeId>& chain, bool& exists) {
    chain.clear();
    exists = true;
    // The nearest existing directory by the spelling (what is not there yet
    // has no links to follow), then up by the system's own ..
    std::filesystem::path at = path.empty() ? std::filesystem::path(".") : path;
    Fd fd(::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    while (fd.get() < 0) {
        if (errno != ENOENT) return Errno();
        exists = false;
        std::error_code error;
        at = std::filesystem::absolute(at, error);
        if (error) return error;
        if (at == at.root_path()) return std::make_error_code(std::errc::no_such_file_or_directory);
        at = at.parent_path();
        fd = Fd(::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    for (;;) {
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return Errno();
        const NodeId id = IdOf(st);
        if (!chain.empty() && chain.back() == id) return {};  // the root is its own parent
        chain.push_back(id);
        Fd up(::openat(fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (up.get() < 0) return Errno();
        fd = std::move(up);
    }
}

std::error_code MakeDirectories(const std::filesystem::path& path) {
    // The directory itself first: a tree's folders come parents first, so
    // only the top one ever has parents to make.
    if (::mkdir(path.c_str(), 0700) == 0) return {};
    const int error = errno;
    if (error == ENOENT && path.has_relative_path() && path.parent_path() != path) {
        if (const std::error_code up = MakeDirectories(path.parent_path())) return up;
        if (::mkdir(path.c_str(), 0700) == 0) return {};
    } else if (error != EEXIST) {
        return {error, std::generic_category()};
    }
    if (errno != EEXIST) return Errno();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Errno();
    if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    return {};
}

std::string ComparedName(const std::string& name) { return name; }

const std::string kNotInNames("/\0", 2);

}  // namespace veltrano::system
