// How the command fails and what it says: an error carries the message to
// print after "veltrano: " and the exit status the run ends with, and every
// message goes to stderr through Say. Every text the command says is made
// here, from the library's words where FileError has them, so that one
// failure reads the same whichever part of the command met it.
#ifndef VELTRANO_TOOLS_ERRORS_H
#define VELTRANO_TOOLS_ERRORS_H

#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "veltrano.hpp"

namespace tool {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

class Error : public std::runtime_error {
public:
    Error(int exitCode, const std::string& message)
        : std::runtime_error(message), exitCode_(exitCode) {}
    int exitCode() const { return exitCode_; }

private:
    int exitCode_;
};

// A name as every message shows it: 'name'. One that holds a control
// character or bytes that are not UTF-8 is quoted as GNU tools quote it,
// the way a shell reads it back ('a'$'\n''b', 'x'$'\377'), so that it
// can neither break the message's line nor drive the terminal.
std::string Quoted(std::string_view name);
// The same for a message that shows a plain name bare: such a name as it
// is, any other as Quoted gives it.
std::string Shown(std::string_view name);

// "cannot <what> 'path': <strerror(error)>", an operation failure; Fail
// throws it.
Error Failure(const std::string& what, const std::string& path, int error);
[[noreturn]] void Fail(const std::string& what, const std::string& path, int error);
[[noreturn]] void Usage(const std::string& message);
// Failure("open", path, error), and for a directory how one is encrypted:
// as an archive, through a pipe.
Error OpenInputFailure(const std::string& path, int error);
// The same for an error code of the library's: the system's own words for
// it (on Windows, Windows' words for its codes).
std::string Words(std::error_code code);
Error Failure(const std::string& what, const std::string& path, std::error_code code);
Error OpenInputFailure(const std::string& path, std::error_code code);
// "out of memory", for whatever ran out of it.
Error OutOfMemory();

// What messages call the standard streams a job reads and writes.
inline const std::string kStandardInput = "standard input";
inline const std::string kStandardOutput = "standard output";

// The command's message for a file call's error in the job from input into
// output, each named as messages name them ("standard input", "standard
// output"): the words the command uses whichever way the job went.
Error FromFileError(const std::string& input, const std::string& output, const veltrano::FileError& e);

// The refusals every kind of output shares, in one set of words: a write
// that failed for why (standard output said without quotes), the input as
// its own output, and ciphertext to a terminal.
Error CannotWrite(const std::string& output, const std::string& why);
Error InputFile(const std::string& name);
[[noreturn]] void RefuseTerminal();

// Prints "veltrano: message" on its own line of stderr, clearing the
// progress line first; every message of the command goes through it.
void Say(const std::string& message);
// The progress line's own writes to stderr, never in the middle of a
// message; shown: a line stays on the screen unfinished, for Say to clear.
void PutProgress(const std::string& text, bool shown);

}  // namespace tool

#endif
