// Outputs that never harm the input or an existing file: a new file goes
// through an AtomicFile, and a redirected standard output is cut back when
// the run does not complete.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tool.h"

namespace tool {
namespace {

[[noreturn]] void InputFile(const std::string& name) {
    throw Error(kExitFailure, name == "standard output"
                                  ? "cannot write to standard output: it is the input file"
                                  : "cannot write '" + name + "': it is the input file");
}

[[noreturn]] void FromFileError(const std::string& target, const std::filesystem::filesystem_error& e) {
    if (e.code() == std::errc::file_exists)
        throw Error(kExitFailure,
                    "cannot write '" + target + "': File exists (use --force to replace it)");
    if (e.code() == std::errc::invalid_argument) InputFile(target);
    Fail("write", target, e.code().value());
}

}  // namespace

Output::Output(const std::string& target, int input, const Options& options) {
    if (target == "-") {
        struct stat in {};
        const bool inputIsFile = ::fstat(input, &in) == 0 && S_ISREG(in.st_mode);
        OpenStandardOutput(inputIsFile ? &in : nullptr, options);
        return;
    }
    name_ = target;
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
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
    // The writer refuses the input under any name, and a directory.
    try {
        file_.emplace(target, veltrano::AtomicFile::Options{.overwrite = options.force,
                                                            .sync = options.sync,
                                                            .source = input,
                                                            .observer = &TemporaryCleanup()});
    } catch (const std::filesystem::filesystem_error& e) {
        FromFileError(target, e);
    }
}

void Output::OpenStandardOutput(const struct stat* input, const Options& options) {
    name_ = "standard output";
    RequireStandardStream(STDOUT_FILENO, name_);
    fd_ = STDOUT_FILENO;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return;
    if (input != nullptr && st.st_dev == input->st_dev && st.st_ino == input->st_ino)
        InputFile(name_);
    if (options.refuseTerminal && ::isatty(fd_))
        throw Error(kExitFailure, "refusing to write ciphertext to a terminal");
    if (!S_ISREG(st.st_mode)) return;
    // "> file" and ">> file" write at the end; only then can cutting back
    // to the start restore what was there. A file written in its middle
    // (1<> file) is left as the run leaves it.
    const int flags = ::fcntl(fd_, F_GETFL);
    const off_t offset = (flags >= 0 && (flags & O_APPEND) != 0) ? st.st_size : ::lseek(fd_, 0, SEEK_CUR);
    if (offset < 0 || offset < st.st_size) return;
    rewindTo_ = offset;
    RegisterOutputRewind(fd_, offset);
}

void Output::Commit() {
    if (file_) {
        try {
            file_->commit();
        } catch (const std::filesystem::filesystem_error& e) {
            FromFileError(name_, e);
        }
    } else if (ownsFd_) {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) Fail("write", name_, errno);
    }
    committed_ = true;
}

Output::~Output() {
    if (ownsFd_ && fd_ >= 0) ::close(fd_);
    if (rewindTo_ >= 0) {
        UnregisterOutputRewind();
        if (!committed_) CutBack(STDOUT_FILENO, rewindTo_);
    }
}

}  // namespace tool
