// The one writer of whole files: a temporary beside the target, named only
// once it is complete.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "file_support.h"
#include "output_directory.h"
#include "system/directories.h"
#include "system/files.h"
#include "system/identity.h"
#include "veltrano.hpp"

namespace veltrano {

namespace {

namespace fs = std::filesystem;
using Reason = FileError::Reason;
using detail::DirectoryOf;
using detail::OutputDirectory;
using detail::Throw;
using system::SameNode;

constexpr std::string_view kTag = ".veltrano-";
constexpr std::size_t kRandomDigits = 16;
constexpr int kMaxLinks = 40;  // as the kernel follows at most

// An unnamed file is made only where /proc could name it, which a container
// may lack or cover with something else: whether the kernel names it by its
// descriptor instead is learnt only at the first naming, when it is whole.
bool CanLinkUnnamed() {
    struct statfs st {};
    return ::statfs("/proc/self/fd", &st) == 0 && st.f_type == PROC_SUPER_MAGIC;
}

bool OnProc(int fd) {
    struct statfs st {};
    return ::fstatfs(fd, &st) == 0 && st.f_type == PROC_SUPER_MAGIC;
}

// Whether the kernel names an open file by its descriptor (AT_EMPTY_PATH),
// which spares the walk through /proc. Kernels that allow it only with
// CAP_DAC_READ_SEARCH refuse it with ENOENT or EPERM; once /proc has named
// a file the descriptor could not, the process asks /proc from then on.
std::atomic<bool> linksByDescriptor{true};

// Links the open file fd at name in dir, as linkat does: -1 with errno.
int LinkOpenFile(int fd, int dir, const char* name) {
    if (linksByDescriptor.load(std::memory_order_relaxed)) {
        if (::linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) return 0;
        if (errno != ENOENT && errno != EPERM) return -1;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), dir, name, AT_SYMLINK_FOLLOW) != 0) return -1;
    linksByDescriptor.store(false, std::memory_order_relaxed);
    return 0;
}

}  // namespace

namespace detail {

// What the writer asks of a directory is asked once, when it is opened or
// first needed, not once a file: none of it changes while the directory is
// open, except the umask and the default ACL (a batch that shares the
// directory takes them as they were at its first new file). Whether /proc
// can name unnamed files is asked here too.
class OutputDirectory {
public:
    OutputDirectory(const fs::path& target, bool sync, std::size_t listUpTo) {
        // The directory is opened once: every later step works relative to
        // it, wherever it moves meanwhile, and its flush cannot fail for want
        // of a descriptor or of read permission after the target was
        // replaced.
        const fs::path directory = DirectoryOf(target);
        fd_ = ::open(directory.c_str(), (sync ? O_RDONLY : O_PATH) | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0 && errno == EACCES && sync) {
            // A directory one may write but not read (a drop box, 0733): the
            // file goes in all the same, and only its name's flush is
            // skipped, as a warning, since that needs a descriptor open for
            // reading.
            fd_ = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            unflushed_ = EACCES;
        }
        if (fd_ < 0) Throw(Reason::open_directory, target, errno);
        struct statfs st {};
        if (::fstatfs(fd_, &st) == 0) {
            // The magic numbers are 32 bits, f_type a signed word on some
            // systems (ramfs's is negative as a 32-bit int).
            const auto type = static_cast<std::uint32_t>(st.f_type);
            onProc_ = type == PROC_SUPER_MAGIC;
            // tmpfs and ramfs keep files in memory alone: their flush does
            // nothing and reports nothing, so it is not asked for.
            inMemory_ = type == TMPFS_MAGIC || type == RAMFS_MAGIC;
        }
        linksUnnamed_ = CanLinkUnnamed();
        if (listUpTo > 0) List(listUpTo);
    }
    ~OutputDirectory() { ::close(fd_); }
    OutputDirectory(const OutputDirectory&) = delete;
    OutputDirectory& operator=(const OutputDirectory&) = delete;

    int fd() const { return fd_; }
    int unflushed() const { return unflushed_; }  // why it cannot be flushed, or 0
    // Every name in it names a descriptor (/dev/fd, /proc/self/fd).
    bool onProc() const { return onProc_; }
    // Whether a flush of its files and of itself reaches anything that
    // survives a crash.
    bool flushes() const { return !inMemory_; }
    // Unnamed files can be made here, and named by their descriptor or
    // through /proc: until one is refused by the file system.
    bool makesUnnamed() const { return linksUnnamed_ && !unnamedRefused_.load(std::memory_order_relaxed); }
    void refuseUnnamed() const { unnamedRefused_.store(true, std::memory_order_relaxed); }
    long nameMax() const {
        long limit = nameMax_.load(std::memory_order_relaxed);
        if (limit == 0) {
            limit = ::fpathconf(fd_, _PC_NAME_MAX);
            if (limit <= 0 || limit > NAME_MAX) limit = NAME_MAX;
            nameMax_.store(limit, std::memory_order_relaxed);
        }
        return limit;
    }
    // What creating a file here takes away from the mode it asks for
    // (CreationMask, below), read when the first file without a mode to
    // keep is named here.
    mode_t creationMask(const fs::path& target, AtomicFile::Observer* observer) const;
    // False only for a name the directory did not hold when it was listed.
    bool mayHold(const std::string& name) const { return names_.mayHold(name); }

private:
    // The names it holds, when there are no more than most: for a batch of
    // many new files, whose names then need no look of their own before
    // they are written. A name not there does not take the directory's
    // lock, as a link does, only to fail (tmpfs keeps no record of a name
    // it lacks): with several threads linking into the directory, those
    // looks had them wait on each other.
    void List(std::size_t most) { names_ = system::ListNames(fd_, ".", most); }

    int fd_ = -1;
    int unflushed_ = 0;
    bool onProc_ = false;
    bool inMemory_ = false;
    bool linksUnnamed_ = false;
    // Learnt by whichever file gets there first; they all learn the same.
    mutable std::atomic<bool> unnamedRefused_{false};
    mutable std::atomic<long> nameMax_{0};
    mutable std::atomic<int> creationMask_{-1};
    system::DirectoryNames names_;
};

std::shared_ptr<const OutputDirectory> OpenOutputDirectory(const fs::path& target, bool sync,
                                                           std::size_t listUpTo) {
    return std::make_shared<const OutputDirectory>(target, sync, listUpTo);
}

}  // namespace detail

namespace {

// ".<name>.veltrano-<hex>", the name cut short enough that the whole fits
// the directory's limit: a target with the longest name has a temporary too.
std::string TemporaryName(const OutputDirectory& dir, const std::string& base) {
    // One for the process, not thread_local: in a library loaded at run
    // time a thread's first touch of thread_local data allocates it, and the
    // C library aborts where that finds no memory.
    static std::mutex randomMutex;
    static std::mt19937_64 random{std::random_device{}()};
    unsigned long long drawn = 0;
    {
        std::lock_guard lock(randomMutex);
        drawn = random();
    }
    const long limit = dir.nameMax();
    const std::size_t fixed = 1 + kTag.size() + kRandomDigits;
    const std::size_t room = static_cast<std::size_t>(limit) > fixed ? static_cast<std::size_t>(limit) - fixed : 0;
    char digits[kRandomDigits + 1];
    std::snprintf(digits, sizeof digits, "%016llx", drawn);
    std::string name = ".";
    name += base.substr(0, room);
    name += kTag;
    name += digits;
    return name;
}

// Whether the symbolic link at name in dir, which is not in /proc itself,
// leads through /proc on its way: there a name stands for an open
// descriptor (/dev/stdout, /dev/fd/N), and a rename would replace a link
// the system owns.
bool LeadsThroughProc(int dir, std::string name) {
    system::Fd held;
    int at = dir;
    for (int hop = 0; hop < kMaxLinks; ++hop) {
        if (hop > 0 && OnProc(at)) return true;
        char text[PATH_MAX];
        const ssize_t n = ::readlinkat(at, name.c_str(), text, sizeof text);
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof text) return false;  // not a link
        const fs::path link(std::string(text, static_cast<std::size_t>(n)));
        // A relative link is read from the directory that holds it.
        system::Fd next(::openat(at, DirectoryOf(link).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (next.get() < 0) return false;
        held = std::move(next);
        at = held.get();
        name = link.filename().string();
    }
    return false;
}

enum class Standing { absent, dangling, regular };

// Refuses a target that must never be replaced: the source under any name
// (when source is not null), anything but a regular file or a link to one
// (a directory with EISDIR), and any name under /proc. Otherwise says what
// stands there: nothing, a link that leads nowhere, or a regular file, its
// status (through a link) in st. One look at the name answers for all but a
// link, which is then followed and walked.
Standing CheckTarget(const OutputDirectory& dir, const std::string& name, const fs::path& target, struct stat& st,
                     const struct stat* source) {
    struct stat named {};
    const bool there = ::fstatat(dir.fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0;
    const bool link = there && S_ISLNK(named.st_mode);
    bool resolves = there;
    if (link) {
        resolves = ::fstatat(dir.fd(), name.c_str(), &st, 0) == 0;
    } else {
        st = named;
    }
    // Followed through links, so every name of the source is caught.
    if (source != nullptr && resolves && SameNode(st, *source)) Throw(Reason::same_file, target, EINVAL);
    if (dir.onProc() || (link && LeadsThroughProc(dir.fd(), name))) Throw(Reason::not_regular, target, EINVAL);
    if (!resolves) return there ? Standing::dangling : Standing::absent;
    if (S_ISDIR(st.st_mode)) Throw(Reason::is_directory, target, EISDIR);
    if (!S_ISREG(st.st_mode)) Throw(Reason::not_regular, target, EINVAL);
    return Standing::regular;
}

// The umask without changing it: changing it, even for a moment, would
// widen files that other threads create meanwhile.
bool UmaskFromProc(mode_t& mask) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            mask = static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8)) & 0777;
            return true;
        }
    }
    return false;
}

}  // namespace

AtomicFile::AtomicFile(const fs::path& target, const Options& options)
    : AtomicFile(target, options, detail::AtomicStart{}) {}

AtomicFile::AtomicFile(const fs::path& target) : AtomicFile(target, Options{}) {}

AtomicFile::AtomicFile(const fs::path& target, const Options& options, const detail::AtomicStart& start)
    : target_(target), name_(target.filename().string()), options_(options), shared_(start.directory) {
    if (name_.empty()) Throw(Reason::is_directory, target_, EISDIR);
    if (!shared_) own_ = std::make_unique<const detail::OutputDirectory>(target_, options_.sync, 0);
    directory_ = shared_ ? shared_.get() : own_.get();
    dir_ = directory_->fd();
    unflushed_ = directory_->unflushed();
    struct stat own {};
    const struct stat* source = start.source;
    if (source == nullptr && options_.source >= 0 && ::fstat(options_.source, &own) == 0) source = &own;
    if (source != nullptr && S_ISREG(source->st_mode)) new_mode_ = source->st_mode & 0777;
    // A name the directory did not hold when the batch listed it is taken
    // for new: the naming, which never replaces, refuses whatever appears
    // there since, as it refuses what appears while the file is written.
    // Replacing, every name is looked at, since the rename would replace
    // it (on a file system that folds case, an unlisted spelling may be
    // the input itself).
    const bool unlisted = !options_.overwrite && !directory_->mayHold(name_);
    struct stat st {};
    // A dangling symbolic link is a name in use too.
    if ((!unlisted || directory_->onProc()) && CheckTarget(*directory_, name_, target_, st, source) != Standing::absent &&
        !options_.overwrite)
        Throw(Reason::exists, target_, EEXIST);
    create();
}

AtomicFile::~AtomicFile() { discard(); }

fs::path AtomicFile::temporary_path() const { return DirectoryOf(target_) / temporary_; }

void AtomicFile::create() {
    if (directory_->makesUnnamed()) {
        // Without overwrite an unnamed file takes no name but the target's,
        // by a link that never replaces: it is made with the mode that name
        // will show, as the kernel gives a new file (the umask or the
        // directory's default ACL), and needs no change of mode. A file
        // without a name can be opened by no other user, whatever its mode.
        fd_ = ::openat(dir_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC,
                       options_.overwrite ? 0600 : static_cast<mode_t>(new_mode_));
        if (fd_ >= 0) {
            unnamed_ = true;
            return;
        }
        // Without support in the kernel or the file system, use a name,
        // here from now on.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            Throw(Reason::create_temporary, target_, errno);
        directory_->refuseUnnamed();
    }
    auto guard = options_.observer ? options_.observer->lock() : std::unique_lock<std::mutex>();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = TemporaryName(*directory_, name_);
        // 0600 from the first moment: no other user can open it meanwhile.
        fd_ = ::openat(dir_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            // Moved, not copied: a copy could fail for memory and leave the
            // file unrecorded, and a constructor that throws has no
            // destructor to remove it. Nor may the observer's failure.
            temporary_ = std::move(name);
            if (options_.observer) {
                try {
                    options_.observer->created(temporary_path());
                } catch (...) {
                    guard = {};
                    discard();
                    throw;
                }
            }
            return;
        }
        if (errno != EEXIST) Throw(Reason::create_temporary, target_, errno);
    }
    Throw(Reason::create_temporary, target_, EEXIST);
}

void AtomicFile::write(std::span<const std::byte> bytes) {
    if (fd_ < 0) Throw(Reason::write, target_, EBADF);
    if (const auto error = system::WriteAll(fd_, bytes)) throw FileError(Reason::write, target_, error);
}

namespace {

// A directory's default ACL, which the kernel gives a new file in place of
// the umask: what each class of a new file's mode keeps is the entry of its
// owner, of its mask (or else of its group) and of others, each masked by
// the mode asked for. Named users and groups in it are limited by the mask,
// so they take no bit beyond it.
enum class DefaultAcl { none, some, unknown };

std::uint32_t LittleEndian(const unsigned char* bytes, int size) {
    std::uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = value << 8 | bytes[i];
    return value;
}

// The bits the directory's default ACL lets a new file keep, in kept: none
// when it has none or the file system holds no ACLs, unknown when it
// cannot be read. The attribute's layout is the kernel's, little-endian on
// every CPU: a version (2), then a tag, permissions and an id an entry.
DefaultAcl ReadDefaultAcl(int dir, mode_t& kept) {
    constexpr const char* kName = "system.posix_acl_default";
    std::vector<unsigned char> value(4 + 8 * 32);
    // An O_PATH descriptor (a drop box, or no flush asked) is read through
    // /proc, and only where /proc is what it says.
    const std::string path = "/proc/self/fd/" + std::to_string(dir);
    const auto read = [&](void* into, std::size_t size) {
        ssize_t n = ::fgetxattr(dir, kName, into, size);
        if (n < 0 && errno == EBADF) {
            if (!CanLinkUnnamed()) return ssize_t{-1};
            n = ::getxattr(path.c_str(), kName, into, size);
        }
        return n;
    };
    ssize_t n = read(value.data(), value.size());
    if (n < 0 && errno == ERANGE) {
        n = read(nullptr, 0);
        if (n > 0) {
            value.resize(static_cast<std::size_t>(n));
            n = read(value.data(), value.size());
        }
    }
    if (n < 0) return errno == ENODATA || errno == EOPNOTSUPP ? DefaultAcl::none : DefaultAcl::unknown;
    const auto size = static_cast<std::size_t>(n);
    if (size < 4 || (size - 4) % 8 != 0 || LittleEndian(value.data(), 4) != 2) return DefaultAcl::unknown;
    int owner = -1, group = -1, mask = -1, other = -1;
    for (std::size_t at = 4; at < size; at += 8) {
        const int perm = static_cast<int>(LittleEndian(value.data() + at + 2, 2) & 7);
        switch (LittleEndian(value.data() + at, 2)) {
            case 0x01: owner = perm; break;  // the owner
            case 0x04: group = perm; break;  // the owning group
            case 0x10: mask = perm; break;   // the mask
            case 0x20: other = perm; break;  // others
            default: break;                  // named users and groups
        }
    }
    if (owner < 0 || group < 0 || other < 0) return DefaultAcl::unknown;
    kept = static_cast<mode_t>(owner << 6 | (mask >= 0 ? mask : group) << 3 | other);
    return DefaultAcl::some;
}

// What creating a file in the directory takes away from the mode it asks
// for: what its default ACL does not keep, or else the umask, from /proc.
// Where neither can be read, a probe: an empty file created with every
// permission bit shows what the kernel takes away, by either rule.
mode_t CreationMask(const OutputDirectory& directory, const fs::path& target, AtomicFile::Observer* observer) {
    const int dir = directory.fd();
    mode_t kept = 0;
    switch (ReadDefaultAcl(dir, kept)) {
        case DefaultAcl::some: return ~kept & 0777;
        case DefaultAcl::none:
            if (mode_t mask = 0; UmaskFromProc(mask)) return mask;
            break;
        case DefaultAcl::unknown: break;
    }
    auto guard = observer ? observer->lock() : std::unique_lock<std::mutex>();
    const std::string base = target.filename().string();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string probe = TemporaryName(directory, base);
        // Named before the file is made: naming it may fail for memory, and
        // the file must not stay behind for that.
        const fs::path shown = DirectoryOf(target) / probe;
        const int fd = ::openat(dir, probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0777);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            break;
        }
        try {
            if (observer) observer->created(shown);
        } catch (...) {
            ::close(fd);
            ::unlinkat(dir, probe.c_str(), 0);
            throw;
        }
        struct stat st {};
        const bool known = ::fstat(fd, &st) == 0;
        ::close(fd);
        ::unlinkat(dir, probe.c_str(), 0);
        if (observer) observer->removed(shown);
        if (known) return ~st.st_mode & 0777;
        break;
    }
    return 077;  // unknown: group and others get nothing
}

// A naming that refuses to replace failed: with EEXIST something appeared
// at the target meanwhile, which overwrite off never replaces, and which is
// refused as it would have been at the start (not_regular, is_directory)
// or else is simply there.
[[noreturn]] void ThrowNamingError(const OutputDirectory& dir, const std::string& name, const fs::path& target,
                                   int error) {
    if (error != EEXIST) Throw(Reason::commit, target, error);
    struct stat st {};
    CheckTarget(dir, name, target, st, nullptr);
    Throw(Reason::exists, target, error);
}

// Where a file system holds no modes at all (FAT through FUSE gives ENOSYS,
// others EOPNOTSUPP or EPERM), a file goes without one, as private as that
// file system makes it.
bool HoldsNoModes(int error) { return error == ENOSYS || error == EOPNOTSUPP || error == EPERM; }

// The extended attributes of the file at name in dir, its POSIX ACL among
// them, read by the name that links lead to, as its mode is; none where
// /proc cannot name the directory or the file system has none, and listed
// false when they could not be listed. File capabilities are left out: the
// kernel drops them whenever a file's bytes change, and these are new bytes.
using Attributes = std::vector<std::pair<std::string, std::string>>;
constexpr const char* kAccessAcl = "system.posix_acl_access";
Attributes ReadAttributes(int dir, const std::string& name, bool& listed) {
    const std::string path = "/proc/self/fd/" + std::to_string(dir) + "/" + name;
    std::string names(1024, '\0');
    ssize_t n = ::listxattr(path.c_str(), names.data(), names.size());
    if (n < 0 && errno == ERANGE) {
        n = ::listxattr(path.c_str(), nullptr, 0);
        if (n > 0) {
            names.resize(static_cast<std::size_t>(n));
            n = ::listxattr(path.c_str(), names.data(), names.size());
        }
    }
    listed = n >= 0;
    Attributes attributes;
    for (std::size_t at = 0; n > 0 && at < static_cast<std::size_t>(n);) {
        const std::string key(names.c_str() + at);
        at += key.size() + 1;
        if (key == "security.capability") continue;
        const ssize_t size = ::getxattr(path.c_str(), key.c_str(), nullptr, 0);
        if (size < 0) continue;
        std::string value(static_cast<std::size_t>(size), '\0');
        const ssize_t got = ::getxattr(path.c_str(), key.c_str(), value.data(), value.size());
        if (got < 0) continue;
        value.resize(static_cast<std::size_t>(got));
        attributes.emplace_back(key, std::move(value));
    }
    return attributes;
}

}  // namespace

mode_t detail::OutputDirectory::creationMask(const fs::path& target, AtomicFile::Observer* observer) const {
    int mask = creationMask_.load(std::memory_order_relaxed);
    if (mask < 0) {
        mask = static_cast<int>(CreationMask(*this, target, observer));
        creationMask_.store(mask, std::memory_order_relaxed);
    }
    return static_cast<mode_t>(mask);
}

void AtomicFile::warn(const fs::path& file, std::string_view what, int error) const noexcept {
    if (options_.observer == nullptr) return;
    try {
        options_.observer->warning(file, what, std::error_code(error, std::generic_category()));
    } catch (...) {
        // A warning that cannot be told changes nothing about the file.
    }
}

void AtomicFile::commit() {
    if (fd_ < 0) Throw(Reason::commit, target_, EBADF);
    // The final mode is chosen now, when every byte is in place, and set
    // only once the file has the target's name: until then it shows no
    // group or other bits under any name, also to a kill that leaves a
    // named temporary. An unnamed file that takes no name but the target's
    // has none to show them under: it gets its mode first, so that no
    // signal's cleanup can fall between its name and its mode.
    mode_t mode = 0;
    Attributes kept;
    // A replaced output that had no ACL gets none, not the one its
    // directory's default ACL gave the temporary: that would let the named
    // users in it read what the old file kept from them.
    bool dropAcl = false;
    // Overwrite replaces only what stands at the name. A name that nothing
    // holds is taken as without overwrite, by a naming that never replaces:
    // it needs no name beside the target, which a kill could leave and a
    // directory that lets no name out (chattr +a) could never lose. What
    // appears at the name meanwhile is then renamed over, as if it had stood
    // there from the start. Without overwrite the naming fails on anything
    // there, and it is looked at then.
    const auto choose = [&] {
        struct stat old {};
        const Standing standing =
            options_.overwrite ? CheckTarget(*directory_, name_, target_, old, nullptr) : Standing::absent;
        kept.clear();
        dropAcl = false;
        if (standing == Standing::regular) {
            struct stat self {};
            if (::fstat(fd_, &self) != 0) Throw(Reason::commit, target_, errno);
            mode = old.st_mode & 07777;
            // Another owner or group can be kept only with the privilege to
            // set it; without it the set-ID bits would pass to us, so they go.
            if (old.st_uid != self.st_uid && ::fchown(fd_, old.st_uid, static_cast<gid_t>(-1)) != 0)
                mode &= ~static_cast<mode_t>(S_ISUID);
            if (old.st_gid != self.st_gid && ::fchown(fd_, static_cast<uid_t>(-1), old.st_gid) != 0)
                mode &= ~static_cast<mode_t>(S_ISGID);
            bool listed = false;
            kept = ReadAttributes(dir_, name_, listed);
            dropAcl = listed && std::none_of(kept.begin(), kept.end(),
                                             [](const auto& attribute) { return attribute.first == kAccessAcl; });
        } else if (!unnamed_ || options_.overwrite) {
            // As creating it with the input's bits would make it.
            mode = static_cast<mode_t>(new_mode_) & ~directory_->creationMask(target_, options_.observer);
        }
        return standing != Standing::absent;
    };
    const bool replacing = choose();
    // Made with its final mode (create).
    const bool born = unnamed_ && !options_.overwrite;
    bool modeFirst = unnamed_ && !replacing && !born;
    int modeError = 0;
    const auto setMode = [&] {
        modeError = ::fchmod(fd_, mode) != 0 && !HoldsNoModes(errno) ? errno : 0;
    };
    if (modeFirst) setMode();
    const bool sync = options_.sync && directory_->flushes();
    if (sync && ::fsync(fd_) != 0) Throw(Reason::commit, target_, errno);
    if (!unnamed_ && !options_.sync) {
        // Some file systems report a failed write only when a descriptor of
        // the file is closed: a second one is closed now, while the old
        // output still stands. The flush did that already.
        const int probe = ::dup(fd_);
        if (probe < 0 || ::close(probe) != 0) Throw(Reason::commit, target_, errno);
    }

    std::unique_lock<std::mutex> guard;
    try {
        try {
            guard = unnamed_ ? link_unnamed(replacing) : name_temporary(replacing);
        } catch (const FileError& e) {
            if (!options_.overwrite || replacing || e.reason() != Reason::exists) throw;
            // A regular file took the free name meanwhile: overwrite replaces
            // it. The name beside it that an unnamed file now takes shows no
            // more than a temporary does.
            if (modeFirst && ::fchmod(fd_, 0600) != 0 && !HoldsNoModes(errno))
                Throw(Reason::commit, target_, errno);
            modeFirst = false;
            choose();
            // Renamed over, also if it has gone again since.
            guard = unnamed_ ? link_unnamed(true) : name_temporary(true);
        }
    } catch (const FileError& e) {
        if (temporary_.empty() || remove_temporary() == 0) throw;
        // The directory lets names in but none out (chattr +a): what is left
        // is emptied, and the error names it.
        throw FileError(Reason::left_temporary, target_, left_, e.code());
    }
    // In place now: nothing below fails the call. Still under the
    // observer's lock, so that a signal's cleanup cannot end the process
    // between the rename and the final mode.
    if (!modeFirst && !born) {
        for (const auto& [key, value] : kept)
            (void)::fsetxattr(fd_, key.c_str(), value.data(), value.size(), 0);
        if (dropAcl) (void)::fremovexattr(fd_, kAccessAcl);
        setMode();
    }
    guard = {};
    ::close(fd_);
    fd_ = -1;
    // The file is there and whole at its final name, private to its owner
    // if its mode could not be set; a failed flush of the directory only
    // leaves the name's survival of a crash unensured.
    if (modeError != 0) warn(target_, "its mode could not be set: it is open to its owner alone", modeError);
    if (sync && unflushed_ == 0 && ::fsync(dir_) != 0) unflushed_ = errno;
    if (options_.sync && unflushed_ != 0) warn(target_, "its directory could not be flushed", unflushed_);
}

std::unique_lock<std::mutex> AtomicFile::link_unnamed(bool replacing) {
    if (!replacing) {
        // Linking fails on an existing name: nothing that appeared meanwhile
        // is replaced. It makes no temporary name, so the observer's lock,
        // which every batch thread of the command would wait on, is not
        // needed: the file has its mode already.
        if (LinkOpenFile(fd_, dir_, name_.c_str()) != 0)
            ThrowNamingError(*directory_, name_, target_, errno);
        return {};
    }
    auto guard = options_.observer ? options_.observer->lock() : std::unique_lock<std::mutex>();
    // A name beside the target first, then one rename over it.
    for (int attempt = 0;; ++attempt) {
        const std::string name = TemporaryName(*directory_, name_);
        if (LinkOpenFile(fd_, dir_, name.c_str()) == 0) {
            temporary_ = name;
            if (options_.observer) options_.observer->created(temporary_path());
            break;
        }
        if (errno != EEXIST || attempt == 100) Throw(Reason::commit, target_, errno);
    }
    guard = {};
    return name_temporary(true);
}

std::unique_lock<std::mutex> AtomicFile::name_temporary(bool replacing) {
    auto guard = options_.observer ? options_.observer->lock() : std::unique_lock<std::mutex>();
    int rc;
    if (replacing) {
        rc = ::renameat(dir_, temporary_.c_str(), dir_, name_.c_str());
    } else {
        rc = ::renameat2(dir_, temporary_.c_str(), dir_, name_.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // No such rename here: a link, which fails on an existing name.
            rc = ::linkat(dir_, temporary_.c_str(), dir_, name_.c_str(), 0);
            if (rc == 0) {
                ::unlinkat(dir_, temporary_.c_str(), 0);
            } else if (errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS) {
                rc = rename_over_placeholder();
            }
        }
    }
    // On failure the temporary stays for the caller to remove.
    if (rc != 0) ThrowNamingError(*directory_, name_, target_, errno);
    if (options_.observer) options_.observer->removed(temporary_path());
    temporary_.clear();
    return guard;
}

// Neither a rename that refuses to replace nor links (exFAT through FUSE):
// the name is taken first, by a create that fails on any file there, and
// the temporary is renamed over that empty placeholder, only while it is
// still the one made here. On failure the placeholder goes again. Called
// under the observer's lock, which is told of the placeholder as of a
// temporary.
int AtomicFile::rename_over_placeholder() {
    const int held = ::openat(dir_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (held < 0) return -1;
    struct stat mine {};
    const bool known = ::fstat(held, &mine) == 0;
    ::close(held);
    const fs::path shown = DirectoryOf(target_) / name_;
    if (options_.observer) options_.observer->created(shown);
    const auto stillMine = [&] {
        struct stat now {};
        return known && ::fstatat(dir_, name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && SameNode(now, mine);
    };
    int error = EEXIST;  // what took the name meanwhile is not replaced
    if (stillMine()) {
        if (::renameat(dir_, temporary_.c_str(), dir_, name_.c_str()) == 0) {
            if (options_.observer) options_.observer->removed(shown);
            return 0;
        }
        error = errno;
        if (stillMine()) ::unlinkat(dir_, name_.c_str(), 0);
    }
    if (options_.observer) options_.observer->removed(shown);
    errno = error;
    return -1;
}

int AtomicFile::remove_temporary() noexcept {
    std::unique_lock<std::mutex> guard;
    try {
        if (options_.observer) guard = options_.observer->lock();
    } catch (...) {
        // The observer failed; the file still goes.
    }
    int error = ::unlinkat(dir_, temporary_.c_str(), 0) == 0 ? 0 : errno;
    if (error != 0) {
        // What cannot be removed keeps no plaintext.
        if (fd_ >= 0) (void)::ftruncate(fd_, 0);
        left_ = temporary_path();
    }
    try {
        if (options_.observer) options_.observer->removed(temporary_path());
    } catch (...) {
    }
    temporary_.clear();
    return error;
}

void AtomicFile::discard() noexcept {
    if (!temporary_.empty()) {
        if (const int error = remove_temporary(); error != 0)
            warn(left_, "left behind, emptied: it could not be removed", error);
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    directory_ = nullptr;
    shared_.reset();
    own_.reset();
    dir_ = -1;
}

}  // namespace veltrano
