// Outputs written in place on POSIX: standard output under any of its
// names, and devices, FIFOs and sockets, each checked against the input.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "cleanup.h"
#include "descriptors.h"
#include "errors.h"
#include "output.h"
#include "system/identity.h"

namespace tool {
namespace {

// Whether writing to the output, as it stands in out, would overwrite the
// input still being read from inFd. A socket or a terminal carries two
// streams, one each way, so it is never its own input.
bool IsInput(const struct stat& out, int inFd) {
    struct stat in {};
    if (::fstat(inFd, &in) != 0 || !veltrano::system::SameFile(out, in)) return false;
    return !S_ISSOCK(in.st_mode) && !::isatty(inFd);
}

// What stands at the target, through links: written in place when it is
// neither a regular file nor a directory.
bool IsDevice(const struct stat& st) { return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode); }

}  // namespace

DirectoryNames NamesIn(const std::string& directory, std::size_t most) {
    return veltrano::system::ListNames(AT_FDCWD, directory.c_str(), most);
}

bool WritesInPlace(const std::string& target, const DirectoryNames* names) {
    // One look at the name answers both, once a job; none for a name its
    // directory did not hold, which nothing can name but the literal names
    // of standard output.
    const auto slash = target.find_last_of('/');
    const std::string_view name = slash == std::string::npos ? std::string_view(target)
                                                             : std::string_view(target).substr(slash + 1);
    if (names != nullptr && !names->mayHold(name)) return NamesStandardStream(target, STDOUT_FILENO, nullptr);
    struct stat st {};
    const bool there = ::stat(target.c_str(), &st) == 0;
    return NamesStandardStream(target, STDOUT_FILENO, there ? &st : nullptr) || (there && IsDevice(st));
}

std::unique_ptr<Output> Output::Open(const std::string& target, int input, const Options& options) {
    // One look at the name answers both, as in WritesInPlace. /dev/stdout
    // and the like name a descriptor: replacing them would replace a link
    // the system owns, and leave standard output unwritten.
    struct stat st {};
    const bool there = ::stat(target.c_str(), &st) == 0;
    if (NamesStandardStream(target, STDOUT_FILENO, there ? &st : nullptr))
        return WrittenInPlace::StandardOutput(input, options);
    if (there && IsDevice(st)) return WrittenInPlace::Device(target, st, input, options);
    // The writer refuses the input under any name, and a directory.
    return std::make_unique<ReplacedAtomically>(target, input, options);
}

std::unique_ptr<WrittenInPlace> WrittenInPlace::StandardOutput(int input, const Options& options) {
    std::unique_ptr<WrittenInPlace> out(new WrittenInPlace(kStandardOutput, STDOUT_FILENO, false));
    RequireStandardStream(STDOUT_FILENO, out->name());
    struct stat st {};
    if (::fstat(STDOUT_FILENO, &st) != 0) return out;
    if (IsInput(st, input)) throw InputFile(out->name());
    if (options.refuseTerminal && ::isatty(STDOUT_FILENO)) RefuseTerminal();
    if (!S_ISREG(st.st_mode)) return out;
    // "> file" and ">> file" write at the end; only then can cutting back
    // to the start restore what was there. A file written in its middle
    // (1<> file) is left as the run leaves it.
    const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    const off_t offset = (flags >= 0 && (flags & O_APPEND) != 0) ? st.st_size
                                                                 : ::lseek(STDOUT_FILENO, 0, SEEK_CUR);
    if (offset < 0 || offset < st.st_size) return out;
    out->rewindTo_ = offset;
    RegisterOutputRewind(STDOUT_FILENO, offset);
    return out;
}

std::unique_ptr<WrittenInPlace> WrittenInPlace::Device(const std::string& target, const struct stat& named,
                                                       int input, const Options& options) {
    // Refused before it is opened (opening a tape may rewind it), and again
    // once open, in case the name was changed meanwhile.
    if (IsInput(named, input)) throw InputFile(target);
    const int fd = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) Fail("open", target, errno);
    std::unique_ptr<WrittenInPlace> out(new WrittenInPlace(target, fd, true));
    struct stat st {};
    if (::fstat(fd, &st) == 0 && IsInput(st, input)) throw InputFile(target);
    if (options.refuseTerminal && ::isatty(fd)) RefuseTerminal();
    return out;
}

void WrittenInPlace::Commit() {
    if (owned_ && fd_ >= 0) {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) Fail("write", name(), errno);
    }
    committed_ = true;
}

WrittenInPlace::~WrittenInPlace() {
    if (owned_ && fd_ >= 0) ::close(fd_);
    if (rewindTo_ >= 0) {
        UnregisterOutputRewind();
        if (!committed_) CutBack(STDOUT_FILENO, rewindTo_);
    }
}

}  // namespace tool
