// Outputs that never harm the input or an existing file: a new file goes
// through an AtomicFile, and a redirected standard output is cut back when
// the run does not complete. What is written in place is each system's
// (posix/output.cpp, win32/output.cpp); the words are errors.cpp's.
#include "output.h"

#include "cleanup.h"
#include "descriptors.h"
#include "errors.h"

namespace tool {

ReplacedAtomically::ReplacedAtomically(const std::string& target, int input, const Options& options)
    : Output(target),
      file_(PathOf(target), {.overwrite = options.force, .sync = options.sync, .source = input, .observer = &TemporaryCleanup()}) {}

void ReplacedAtomically::Commit() { file_.commit(); }

}  // namespace tool
