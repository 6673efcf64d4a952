// How the command fails and what it says: an error carries the message to
// print after "veltrano: " and the exit status the run ends with, and every
// message goes to stderr through Say. Every text the command says is made
// here, from the library's words where FileError has them, so that one
// failure reads the same whichever part of the command met it.
#ifndef VELTRANO_TOOLS_ERRORS_H
#define VELTRANO_TOOLS_ERRORS_H

#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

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
// Failure("open", path, error), and for a directory how one is encrypted:
// as an archive, through a pipe.
Error OpenInputFailure(const std::string& path, int error);
// The same for an error code of the library's: the system's own words for
// it (on Windows, Windows' words for its codes; standard_error.cpp's).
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
// "warning: 'file': what[: the code's words]", what the library's observer
// tells of a file after it took its name.
std::string FileWarning(const std::string& file, std::string_view what, std::error_code code);
// Windows' own: a name such as aux.txt that it takes for the device it
// names, and the wildcards of an input that no file matches, or that match
// a name with no UTF-8.
std::string DeviceNotFile(const std::string& target, const std::string& device);
Error NoFileMatches(const std::string& pattern);
Error MatchNotUnicode(const std::string& pattern);

// The key's sources. Each names the key as its messages say it: kTheKey
// typed, KeyFileNamed and EnvironmentNamed for the others.
inline const std::string kTheKey = "the key";
std::string KeyFileNamed(const std::string& path);  // "-": standard input
std::string EnvironmentNamed(const std::string& name);
// The usage errors of a key, each "<key> ...": empty, over the limit, not
// UTF-8 where it is made from UTF-16, not set, or failed for the system's
// reason (a key file that cannot be opened or read).
Error KeyIsEmpty(const std::string& key);
Error KeyTooLong(const std::string& key);
Error KeyNotUnicode(const std::string& key);
Error KeyNotSet(const std::string& key);
Error KeyFailure(const std::string& key, std::error_code code);
// A failure reading the terminal (its name as messages show it).
Error CannotReadKey(const std::string& terminal, std::error_code code);
Error NoKeyGiven();
Error KeysDoNotMatch();
// What the prompt shows, first and when it asks again.
inline constexpr const char* kKeyPrompt = "Key: ";
inline constexpr const char* kKeyAgainPrompt = "Key again: ";
// A key file that others may read: the warning, its mode as chmod takes it.
std::string KeyFileOpenToOthers(const std::string& path, unsigned mode);
// A key file that ends in one newline, as if typed: the note.
std::string KeyEndsInNewline(const std::string& keyFile);
// -k naming standard input while the data comes from there too.
Error KeyAndDataOnStandardInput(const std::string& keyFile);

// The command line: a count outside 1 to max, the suffix and the -O
// rules, and the words for what the parser refuses.
Error NotAWholeNumber(const std::string& option, unsigned max);
Error SuffixHolds(const std::string& suffix, char bad);
Error SuffixNeedsOutputDir();
Error DoesNotEndIn(const std::string& input, const std::string& suffix);
Error StandardInputToOutputDir();
Error NamesNoFile(const std::string& input);
Error SameTarget(const std::string& output);
Error StandardInputTwice(const std::string& first, const std::string& second);
Error SeveralInputs();
// -r: without -O, and a tree that holds -O, is it or is inside it.
Error RecursiveNeedsOutputDir();
Error TreeOverlapsOutputDir(const std::string& tree, const std::string& outputDir);
// What a tree's walk could not do: a directory it could not read, and a
// file whose output's name another output takes (code is_a_directory: a
// folder of the tree; file_exists: a name that differs only in case).
Error CannotReadDirectory(const std::string& directory, std::error_code code);
Error OutputTaken(const std::string& input, std::error_code code);
// What the walks skipped, as the lines to say: each entry by name when
// there are few or when named is asked for (-v), else one line of counts.
std::vector<std::string> SkipReport(std::span<const veltrano::TreeSkip> skipped, bool named,
                                    const std::string& suffix);
// The last line of a -r run that failed: "N of M files failed", and the
// directories that could not be read.
std::string FailedCount(std::size_t filesFailed, std::size_t files, std::size_t directoriesFailed);
// "unknown command 'word'", "no command given...", "argument N is not
// valid Unicode text": said with how to get help, as every usage error
// the parser finds.
std::string UnknownCommand(const std::string& word);
std::string NoCommandGiven();
std::string ArgumentNotUnicode(int index);
// Prints message on stderr as Say does, with "; try 'veltrano --help'".
void SayUsage(const std::string& message);

// Prints "veltrano: message" on its own line of stderr, clearing the
// progress line first; every message of the command goes through it.
void Say(const std::string& message);
// The progress line's own writes to stderr, never in the middle of a
// message; shown: a line stays on the screen unfinished, for Say to clear.
void PutProgress(const std::string& text, bool shown);

}  // namespace tool

#endif
