// Outputs that never harm the input or an existing file: a new file goes
// through an AtomicFile, and a redirected standard output is cut back when
// the run does not complete.
#include "output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "cleanup.h"
#include "descriptors.h"
#include "errors.h"

namespace tool {
namespace {

[[noreturn]] void InputFile(const std::string& name) {
    throw Error(kExitFailure, name == "standard output"
                                  ? "cannot write to standard output: it is the input file"
                                  : "cannot write '" + name + "': it is the input file");
}

[[noreturn]] void RefuseTerminal() {
    throw Error(kExitFailure, "refusing to write ciphertext to a terminal");
}

// Whether writing to the output, as it stands in out, would overwrite the
// input still being read from inFd. A socket or a terminal carries two
// streams, one each way, so it is never its own input.
bool IsInput(const struct stat& out, int inFd) {
    struct stat in {};
    if (::fstat(inFd, &in) != 0 || !SameFile(out, in)) return false;
    return !S_ISSOCK(in.st_mode) && !::isatty(inFd);
}

// A temporary that could not be removed after a failure (in a directory
// that lets names in but none out) is emptied and named in the message.
[[noreturn]] void FailLeavingTemporary(const std::string& target, const std::filesystem::filesystem_error& e) {
    throw Error(kExitFailure, "cannot write '" + target + "': " + e.code().message() + "; its temporary '" +
                                  e.path2().string() + "' could not be removed and was left empty");
}

bool LeftTemporary(const std::filesystem::filesystem_error& e) {
    return std::string_view(e.what()).find("temporary, emptied, could not be removed") != std::string_view::npos;
}

[[noreturn]] void FromFileError(const std::string& target, int input,
                                const std::filesystem::filesystem_error& e) {
    if (LeftTemporary(e)) FailLeavingTemporary(target, e);
    if (e.code() == std::errc::file_exists)
        throw Error(kExitFailure,
                    "cannot write '" + target + "': File exists (use --force to replace it)");
    if (e.code() == std::errc::invalid_argument) {
        // The writer refuses the input, and also what is no regular file of
        // its own: a name that became a device or a pipe after it was looked
        // at here, or a name of another descriptor (/dev/stderr, /dev/fd/N).
        struct stat st {};
        if (::stat(target.c_str(), &st) == 0 && IsInput(st, input)) InputFile(target);
        throw Error(kExitFailure, "cannot write '" + target + "': not a regular file, never replaced");
    }
    Fail("write", target, e.code().value());
}

}  // namespace

Error BatchFailure(const std::string& input, const std::string& target,
                   const std::filesystem::filesystem_error& e) {
    try {
        // The helpers name both files for the two errors that belong to
        // the pair, and one file, the input or the output, for the rest.
        if (LeftTemporary(e)) FailLeavingTemporary(target, e);
        if (!e.path2().empty()) {
            if (e.code() == std::errc::not_enough_memory) return Error(kExitFailure, "out of memory");
            if (e.code() == std::errc::invalid_argument) InputFile(target);
            Fail("write", target, e.code().value());
        }
        if (e.path1() == input && e.path1() != target) {
            if (std::string_view(e.what()).find("file size changed while reading") != std::string_view::npos)
                throw Error(kExitFailure, "cannot read '" + input + "': file size changed while reading");
            const bool reading = std::string_view(e.what()).find("veltrano: cannot read") != std::string_view::npos;
            if (reading) Fail("read", input, e.code().value());
            FailToOpenInput(input, e.code().value());
        }
        // The input is gone by now: the output is checked against its name.
        const Fd in(::open(input.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        FromFileError(target, in.get(), e);
    } catch (const Error& error) {
        return error;
    }
}

std::unique_ptr<Output> Output::Open(const std::string& target, int input, const Options& options) {
    // /dev/stdout and the like name a descriptor: replacing them would
    // replace a link the system owns, and leave standard output unwritten.
    if (NamesStandardStream(target, STDOUT_FILENO))
        return WrittenInPlace::StandardOutput(input, options);
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return WrittenInPlace::Device(target, st, input, options);
    // The writer refuses the input under any name, and a directory.
    return std::make_unique<ReplacedAtomically>(target, input, options);
}

std::unique_ptr<WrittenInPlace> WrittenInPlace::StandardOutput(int input, const Options& options) {
    std::unique_ptr<WrittenInPlace> out(new WrittenInPlace("standard output", STDOUT_FILENO, false));
    RequireStandardStream(STDOUT_FILENO, out->name());
    struct stat st {};
    if (::fstat(STDOUT_FILENO, &st) != 0) return out;
    if (IsInput(st, input)) InputFile(out->name());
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
    if (IsInput(named, input)) InputFile(target);
    const int fd = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) Fail("open", target, errno);
    std::unique_ptr<WrittenInPlace> out(new WrittenInPlace(target, fd, true));
    struct stat st {};
    if (::fstat(fd, &st) == 0 && IsInput(st, input)) InputFile(target);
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

ReplacedAtomically::ReplacedAtomically(const std::string& target, int input, const Options& options)
    : Output(target), input_(input), file_(Create(target, input, options)) {}

veltrano::AtomicFile ReplacedAtomically::Create(const std::string& target, int input,
                                                const Options& options) {
    try {
        return veltrano::AtomicFile(target, {.overwrite = options.force,
                                             .sync = options.sync,
                                             .source = input,
                                             .observer = &TemporaryCleanup()});
    } catch (const std::filesystem::filesystem_error& e) {
        FromFileError(target, input, e);
    }
}

void ReplacedAtomically::Commit() {
    try {
        file_.commit();
    } catch (const std::filesystem::filesystem_error& e) {
        FromFileError(name(), input_, e);
    }
}

}  // namespace tool
