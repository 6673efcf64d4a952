// Outputs that never harm the input or an existing file: a new file goes
// through an AtomicFile, and a redirected standard output is cut back when
// the run does not complete. What is written in place is each system's
// (posix/output.cpp, win32/output.cpp); the words are here.
#include "output.h"

#include <algorithm>
#include <cerrno>
#include <functional>

#include "cleanup.h"
#include "descriptors.h"
#include "errors.h"

namespace tool {

// A write to the output that failed for why: standard output is said
// without quotes.
Error CannotWrite(const std::string& output, const std::string& why) {
    return Error(kExitFailure, output == kStandardOutput ? "cannot write to standard output: " + why
                                                         : "cannot write " + Quoted(output) + ": " + why);
}

Error InputFile(const std::string& name) { return CannotWrite(name, "it is the input file"); }

void RefuseTerminal() {
    throw Error(kExitFailure, "refusing to write ciphertext to a terminal");
}

Error FromFileError(const std::string& input, const std::string& output, const veltrano::FileError& e) {
    using Reason = veltrano::FileError::Reason;
    const std::error_code code = e.code();
    switch (e.reason()) {
        case Reason::open_input: return OpenInputFailure(input, code);
        case Reason::read: return Failure("read", input, code);
        case Reason::shrank:
            return Error(kExitFailure, "cannot read " + Quoted(input) + ": " + std::string(veltrano::FileError::words(e.reason())));
        case Reason::same_file: return InputFile(output);
        case Reason::not_regular: return CannotWrite(output, std::string(veltrano::FileError::words(e.reason())));
        case Reason::exists: return CannotWrite(output, Words(code) + " (use --force to replace it)");
        case Reason::left_temporary:
            // In a directory that lets names in but none out: emptied, and named.
            return CannotWrite(output, Words(code) + "; its temporary " + Quoted(NameOf(e.path2())) +
                                           " could not be removed and was left empty");
        case Reason::no_memory: return OutOfMemory();
        case Reason::write: return CannotWrite(output, Words(code));
        case Reason::is_directory:
        case Reason::open_directory:
        case Reason::create_temporary:
        case Reason::commit: return Failure("write", output, code);
    }
    return Failure("write", output, code);
}

ReplacedAtomically::ReplacedAtomically(const std::string& target, int input, const Options& options)
    : Output(target),
      file_(PathOf(target), {.overwrite = options.force, .sync = options.sync, .source = input, .observer = &TemporaryCleanup()}) {}

void ReplacedAtomically::Commit() { file_.commit(); }

}  // namespace tool
