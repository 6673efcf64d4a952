// Outputs written in place on POSIX: standard output under any of its
// names, and devices, FIFOs and sockets, each checked against the input.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "cleanup.h"
#include "descriptors.h"
#include "errors.h"
#include "output.h"
#include "posix/stream_names.h"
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
    DirectoryNames names = veltrano::system::ListNames(AT_FDCWD, directory.c_str(), most);
    // Not made yet: the run makes it, empty, after the outputs are looked at.
    struct stat st {};
    if (!names.read() && ::stat(directory.c_str(), &st) != 0 && errno == ENOENT)
        return DirectoryNames(std::vector<std::string>());
    return names;
}

Target LookAt(const std::string& target, const DirectoryNames* names) {
    // One look at the name answers every question; none for a name its
    // directory did not hold, which nothing can name but the literal names
    // of standard output. /dev/stdout and the like name a descriptor:
    // replacing them would replace a link the system owns, and leave
    // standard output unwritten.
    Target looked;
    const auto slash = target.find_last_of('/');
    const std::string_view name = slash == std::string::npos ? std::string_view(target)
                                                             : std::string_view(target).substr(slash + 1);
    if (names != nullptr && !names->mayHold(name)) {
        looked.standardOutput = looked.inPlace = NamesStandardStream(target, STDOUT_FILENO, nullptr);
        return looked;
    }
    const bool there = ::stat(target.c_str(), &looked.status) == 0;
    looked.standardOutput = NamesStandardStream(target, STDOUT_FILENO, there ? &looked.status : nullptr);
    looked.inPlace = looked.standardOutput || (there && IsDevice(looked.status));
    return looked;
}

std::unique_ptr<Output> Output::Open(const std::string& target, const Target& looked, int input,
                                     const Options& options) {
    if (looked.standardOutput) return WrittenInPlace::StandardOutput(input, options);
    if (looked.inPlace) return WrittenInPlace::Device(target, looked, input, options);
    // The writer refuses the input under any name, and a directory.
    return std::make_unique<ReplacedAtomically>(target, input, options);
}

// Creates the directory and its missing parents, as mkdir -p does, each
// readable by its owner only (before the umask): the outputs are secrets.
void MakeDirectories(const std::string& path) {
    for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string prefix = path.substr(0, end);
        if (::mkdir(prefix.c_str(), 0700) != 0) {
            const int error = errno;
            struct stat st {};
            if (error != EEXIST) Fail("create directory", path, error);
            if (::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                Fail("create directory", path, ENOTDIR);
        }
        if (end == std::string::npos) return;
    }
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

std::unique_ptr<WrittenInPlace> WrittenInPlace::Device(const std::string& target, const Target& looked,
                                                       int input, const Options& options) {
    // Refused before it is opened (opening a tape may rewind it), and again
    // once open, in case the name was changed meanwhile.
    if (IsInput(looked.status, input)) throw InputFile(target);
    const int fd = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) Fail("open", target, errno);
    std::unique_ptr<WrittenInPlace> out(new WrittenInPlace(target, fd, true));
    struct stat st {};
    if (::fstat(fd, &st) == 0 && IsInput(st, input)) throw InputFile(target);
    if (options.refuseTerminal && ::isatty(fd)) RefuseTerminal();
    return out;
}

}  // namespace tool
