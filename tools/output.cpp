// Outputs that never harm the input or an existing file: a new file goes
// through an AtomicFile, and a redirected standard output is cut back when
// the run does not complete. What is written in place is each system's
// (output_posix.cpp, output_win32.cpp); the words are errors.cpp's.
#include "output.h"

#include <algorithm>
#include <functional>

#include "cleanup.h"
#include "descriptors.h"
#include "errors.h"

namespace tool {

bool DirectoryNames::MayHold(std::string_view name) const {
    return !read_ || std::binary_search(names_.begin(), names_.end(), name, std::less<>());
}

ReplacedAtomically::ReplacedAtomically(const std::string& target, int input, const Options& options)
    : Output(target),
      file_(PathOf(target), {.overwrite = options.force, .sync = options.sync, .source = input, .observer = &TemporaryCleanup()}) {}

void ReplacedAtomically::Commit() { file_.commit(); }

}  // namespace tool
