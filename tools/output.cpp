// Outputs that never harm the input or an existing file: a new file is
// written without a name (or under a temporary one beside the target) and
// takes the target's name only once every byte is on disk.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "tool.h"

namespace tool {
namespace {

std::string DirectoryOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string TemporaryName(const std::string& target) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    return DirectoryOf(target) + "/." + BaseOf(target) + ".veltrano-" + std::to_string(random());
}

[[noreturn]] void Exists(const std::string& target) {
    throw Error(kExitFailure,
                "cannot write '" + target + "': File exists (use --force to replace it)");
}

// An unnamed file needs /proc to be given a name without privileges.
bool CanLinkUnnamed() {
    static const bool can = ::access("/proc/self/fd", X_OK) == 0;
    return can;
}

}  // namespace

Output::Output(const std::string& target, const struct stat* input, const Options& options)
    : target_(target), force_(options.force) {
    const auto isInput = [input](const struct stat& st) {
        return input != nullptr && st.st_dev == input->st_dev && st.st_ino == input->st_ino;
    };
    struct stat st {};
    if (target == "-") {
        name_ = "standard output";
        RequireStandardStream(STDOUT_FILENO, name_);
        fd_ = STDOUT_FILENO;
        if (::fstat(fd_, &st) == 0 && isInput(st))
            throw Error(kExitFailure, "cannot write to standard output: it is the input file");
        if (options.refuseTerminal && ::isatty(fd_))
            throw Error(kExitFailure, "refusing to write ciphertext to a terminal");
        return;
    }
    name_ = target;
    // stat follows symbolic links, so every name of the input is caught.
    const bool exists = ::stat(target.c_str(), &st) == 0;
    if (exists && isInput(st))
        throw Error(kExitFailure, "cannot write '" + target + "': it is the input file");
    if (exists && S_ISDIR(st.st_mode)) Fail("write", target, EISDIR);
    if (exists && !S_ISREG(st.st_mode)) {
        // A device or a pipe is written in place: there is nothing to replace.
        const int fd = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) Fail("open", target, errno);
        if (options.refuseTerminal && ::isatty(fd)) {
            ::close(fd);
            throw Error(kExitFailure, "refusing to write ciphertext to a terminal");
        }
        fd_ = fd;
        ownsFd_ = true;
        return;
    }
    struct stat link {};
    // A dangling symbolic link is a name in use too.
    if ((exists || ::lstat(target.c_str(), &link) == 0) && !force_) Exists(target);
    if (exists) {
        mode_ = st.st_mode & 07777;
        keepMode_ = true;
    }
    replace_ = true;
    OpenTemporary();
}

void Output::OpenTemporary() {
    if (CanLinkUnnamed()) {
        const int fd = ::open(DirectoryOf(target_).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd >= 0) {
            fd_ = fd;
            ownsFd_ = true;
            unnamed_ = true;
            if (keepMode_) ::fchmod(fd_, mode_);
            return;
        }
        // Without support in the kernel or the file system, use a name.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            Fail("create", target_, errno);
    }
    auto lock = LockCleanup();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string path = TemporaryName(target_);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            RegisterTemporary(path);
            tempPath_ = path;
            fd_ = fd;
            ownsFd_ = true;
            if (keepMode_) ::fchmod(fd_, mode_);
            return;
        }
        if (errno != EEXIST) Fail("create", target_, errno);
    }
    Fail("create", target_, EEXIST);
}

void Output::Commit() {
    if (!replace_) {
        if (ownsFd_) {
            const int fd = fd_;
            fd_ = -1;
            if (::close(fd) != 0) Fail("write", name_, errno);
        }
        return;
    }
    // No fsync: it would bind the run to the disk's speed. The name still
    // appears only once every byte is written, so an interrupted or failed
    // run leaves nothing; a power loss is left to the file system.
    if (unnamed_) {
        LinkInto();
    } else {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) Fail("write", target_, errno);
        auto lock = LockCleanup();
        const int rc = force_ ? ::rename(tempPath_.c_str(), target_.c_str())
                              : ::renameat2(AT_FDCWD, tempPath_.c_str(), AT_FDCWD,
                                            target_.c_str(), RENAME_NOREPLACE);
        if (rc != 0) {
            const int error = errno;
            if (error == EEXIST) Exists(target_);  // the destructor removes the temporary
            Fail("write", target_, error);
        }
        UnregisterTemporary(tempPath_);
        tempPath_.clear();
    }
}

void Output::LinkInto() {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    if (!force_) {
        // Linking fails on an existing name: no check-then-write race.
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST) Exists(target_);
            Fail("write", target_, errno);
        }
        return;
    }
    // Replacing: a name beside the target, then one rename over it.
    auto lock = LockCleanup();
    std::string path;
    for (int attempt = 0;; ++attempt) {
        path = TemporaryName(target_);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
        if (errno != EEXIST || attempt == 100) Fail("write", target_, errno);
    }
    RegisterTemporary(path);
    if (::rename(path.c_str(), target_.c_str()) != 0) {
        const int error = errno;
        ::unlink(path.c_str());
        UnregisterTemporary(path);
        Fail("write", target_, error);
    }
    UnregisterTemporary(path);
}

Output::~Output() {
    if (ownsFd_ && fd_ >= 0) ::close(fd_);
    if (!tempPath_.empty()) {
        auto lock = LockCleanup();
        ::unlink(tempPath_.c_str());
        UnregisterTemporary(tempPath_);
    }
}

}  // namespace tool
