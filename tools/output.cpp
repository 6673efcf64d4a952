// Outputs that never harm the input or an existing file: a new file goes
// through an AtomicFile, and a redirected standard output is cut back when
// the run does not complete. The look at an output's name and the opening
// of what is written in place are each system's (posix/output.cpp,
// win32/output.cpp); its closing and cutting back are the same on both.
// The words are errors.cpp's.
#include "output.h"

#include <unistd.h>

#include <cerrno>

#include "cleanup.h"
#include "descriptors.h"
#include "errors.h"

namespace tool {

ReplacedAtomically::ReplacedAtomically(const std::string& target, int input, const Options& options)
    : Output(target),
      file_(PathOf(target), {.overwrite = options.force, .sync = options.sync, .source = input, .observer = &TemporaryCleanup()}) {}

void ReplacedAtomically::Commit() { file_.commit(); }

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
