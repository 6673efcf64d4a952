// The one writer of whole files: a temporary beside the target, named only
// once it is complete.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

#include "file_support.h"
#include "veltrano.hpp"

namespace veltrano {

namespace detail {

void ThrowFileError(const std::string& what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error("veltrano: " + what, path,
                                            std::error_code(error, std::generic_category()));
}

}  // namespace detail

namespace {

namespace fs = std::filesystem;
using detail::ThrowFileError;
using detail::UniqueFd;

constexpr std::string_view kTag = ".veltrano-";
constexpr std::size_t kRandomDigits = 16;

fs::path DirectoryOf(const fs::path& target) {
    return target.has_parent_path() ? target.parent_path() : fs::path(".");
}

// ".<name>.veltrano-<hex>", the name cut short enough that the whole fits
// the directory's limit: a target with the longest name has a temporary too.
fs::path TemporaryName(const fs::path& target) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    const fs::path dir = DirectoryOf(target);
    long limit = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    if (limit <= 0 || limit > NAME_MAX) limit = NAME_MAX;
    const std::size_t fixed = 1 + kTag.size() + kRandomDigits;
    const std::string base = target.filename().string();
    const std::size_t room = static_cast<std::size_t>(limit) > fixed ? static_cast<std::size_t>(limit) - fixed : 0;
    char digits[kRandomDigits + 1];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(random()));
    std::string name = ".";
    name += base.substr(0, room);
    name += kTag;
    name += digits;
    return dir / name;
}

// An unnamed file is named through /proc, which a container may lack or
// cover with something else.
bool CanLinkUnnamed() {
    struct statfs st {};
    return ::statfs("/proc/self/fd", &st) == 0 && st.f_type == PROC_SUPER_MAGIC;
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
    : target_(target), options_(options) {
    if (target_.filename().empty()) ThrowFileError("cannot write", target_, EISDIR);
    struct stat source {};
    const bool haveSource = options_.source >= 0 && ::fstat(options_.source, &source) == 0;
    if (haveSource && S_ISREG(source.st_mode)) new_mode_ = source.st_mode & 0777;
    // stat follows symbolic links, so every name of the source is caught.
    struct stat st {};
    if (::stat(target_.c_str(), &st) == 0) {
        if (haveSource && st.st_dev == source.st_dev && st.st_ino == source.st_ino)
            throw fs::filesystem_error("veltrano: the output is the input", target_,
                                       std::make_error_code(std::errc::invalid_argument));
        if (S_ISDIR(st.st_mode)) ThrowFileError("cannot write", target_, EISDIR);
    }
    // A dangling symbolic link is a name in use too.
    if (!options_.overwrite && ::lstat(target_.c_str(), &st) == 0)
        ThrowFileError("cannot write", target_, EEXIST);
    create();
}

AtomicFile::AtomicFile(const fs::path& target) : AtomicFile(target, Options{}) {}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::create() {
    const fs::path dir = DirectoryOf(target_);
    if (CanLinkUnnamed()) {
        fd_ = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            unnamed_ = true;
            return;
        }
        // Without support in the kernel or the file system, use a name.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            ThrowFileError("cannot create a file beside", target_, errno);
    }
    auto guard = options_.observer ? options_.observer->lock() : std::unique_lock<std::mutex>();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path path = TemporaryName(target_);
        // 0600 from the first moment: no other user can open it meanwhile.
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            temporary_ = path;
            if (options_.observer) options_.observer->created(path);
            return;
        }
        if (errno != EEXIST) ThrowFileError("cannot create a file beside", target_, errno);
    }
    ThrowFileError("cannot create a file beside", target_, EEXIST);
}

void AtomicFile::write(std::span<const std::byte> bytes) {
    if (fd_ < 0) ThrowFileError("cannot write", target_, EBADF);
    const std::byte* data = bytes.data();
    std::size_t size = bytes.size();
    while (size > 0) {
        const ssize_t n = ::write(fd_, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowFileError("cannot write", target_, errno);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

namespace {

// The umask, from /proc or else from a probe: an empty file created with
// every permission bit shows which of them the umask takes away.
mode_t Umask(const fs::path& target, AtomicFile::Observer* observer) {
    mode_t mask = 0;
    if (UmaskFromProc(mask)) return mask;
    auto guard = observer ? observer->lock() : std::unique_lock<std::mutex>();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path probe = TemporaryName(target);
        const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0777);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            break;
        }
        if (observer) observer->created(probe);
        struct stat st {};
        const bool known = ::fstat(fd, &st) == 0;
        ::close(fd);
        ::unlink(probe.c_str());
        if (observer) observer->removed(probe);
        if (known) return ~st.st_mode & 0777;
        break;
    }
    return 077;  // unknown: group and others get nothing
}

}  // namespace

void AtomicFile::commit() {
    if (fd_ < 0) ThrowFileError("cannot write", target_, EBADF);
    // The final mode is set only now, when every byte is in place.
    struct stat self {};
    if (::fstat(fd_, &self) != 0) ThrowFileError("cannot write", target_, errno);
    struct stat old {};
    mode_t mode;
    if (::stat(target_.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        mode = old.st_mode & 07777;
        // Another owner or group can be kept only with the privilege to set
        // it; without it the set-ID bits would pass to us, so they go.
        if (old.st_uid != self.st_uid && ::fchown(fd_, old.st_uid, static_cast<gid_t>(-1)) != 0)
            mode &= ~static_cast<mode_t>(S_ISUID);
        if (old.st_gid != self.st_gid && ::fchown(fd_, static_cast<uid_t>(-1), old.st_gid) != 0)
            mode &= ~static_cast<mode_t>(S_ISGID);
    } else {
        mode = static_cast<mode_t>(new_mode_) & ~Umask(target_, options_.observer);
    }
    if (::fchmod(fd_, mode) != 0) ThrowFileError("cannot write", target_, errno);
    if (options_.sync && ::fsync(fd_) != 0) ThrowFileError("cannot write", target_, errno);

    const bool replacing = options_.overwrite;
    if (unnamed_) {
        link_unnamed(replacing);
        ::close(fd_);
        fd_ = -1;
    } else {
        const int fd = fd_;
        fd_ = -1;
        // Some file systems report a failed write only here.
        if (::close(fd) != 0) ThrowFileError("cannot write", target_, errno);
        name_temporary(temporary_, replacing);
    }
    if (options_.sync) {
        // The name itself lives in the directory.
        const UniqueFd dir(::open(DirectoryOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() < 0 || (::fsync(dir.get()) != 0 && errno != EINVAL))
            ThrowFileError("cannot flush the directory of", target_, errno);
    }
}

void AtomicFile::link_unnamed(bool replacing) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    if (!replacing) {
        // Linking fails on an existing name: nothing that appeared meanwhile
        // is replaced.
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) != 0)
            ThrowFileError("cannot write", target_, errno);
        return;
    }
    // A name beside the target first, then one rename over it.
    auto guard = options_.observer ? options_.observer->lock() : std::unique_lock<std::mutex>();
    for (int attempt = 0;; ++attempt) {
        const fs::path path = TemporaryName(target_);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            temporary_ = path;
            if (options_.observer) options_.observer->created(path);
            break;
        }
        if (errno != EEXIST || attempt == 100) ThrowFileError("cannot write", target_, errno);
    }
    guard = {};
    name_temporary(temporary_, true);
}

void AtomicFile::name_temporary(const fs::path& temporary, bool replacing) {
    auto guard = options_.observer ? options_.observer->lock() : std::unique_lock<std::mutex>();
    int rc;
    if (replacing) {
        rc = ::rename(temporary.c_str(), target_.c_str());
    } else {
        rc = ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // No such rename here: a link, which fails on an existing name.
            rc = ::link(temporary.c_str(), target_.c_str());
            if (rc == 0) ::unlink(temporary.c_str());
        }
    }
    // On failure the temporary stays for discard() to remove.
    if (rc != 0) ThrowFileError("cannot write", target_, errno);
    if (options_.observer) options_.observer->removed(temporary);
    temporary_.clear();
}

void AtomicFile::discard() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (temporary_.empty()) return;
    try {
        auto guard = options_.observer ? options_.observer->lock() : std::unique_lock<std::mutex>();
        ::unlink(temporary_.c_str());
        if (options_.observer) options_.observer->removed(temporary_);
        temporary_.clear();
    } catch (...) {
        ::unlink(temporary_.c_str());  // the observer failed; the file still goes
    }
}

}  // namespace veltrano
