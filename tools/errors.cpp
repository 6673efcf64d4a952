/*
 * Turns what went wrong into the words the user sees, and is where those words reach standard
 * error. Most functions here only build: they return an Error carrying an exit status or a plain
 * string, and leave throwing or printing to the caller, while Fail and RefuseTerminal throw. File
 * names go through Quoted, so a control character or broken UTF-8 in one cannot disturb the
 * terminal. Say and PutProgress share a mutex and a flag that keep finished messages apart from
 * the unfinished progress line.
 */
#include "errors.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "descriptors.h"
#include "keys.h"
#include "standard_error.h"

namespace tool {
namespace {

// Everything the command prints to stderr goes through this lock, so a
// message never lands in the middle of the progress line.
std::mutex g_stderrMutex;
// Guarded by g_stderrMutex: PutProgress sets it, and Say reads it to know whether a line must be
// cleared first.
bool g_lineShown = false;  // a progress line is on the screen, unfinished

// The length of the UTF-8 sequence at text[at], 0 when the bytes there
// are not one; its code point in point.
std::size_t Utf8Sequence(std::string_view text, std::size_t at, char32_t& point) {
    // Plain char may be signed, which would make bytes from 0x80 up negative and break the range
    // comparisons below.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        point = lead;
        return 1;
    }
    // The second byte's range bars overlong forms, surrogates and points
    // past U+10FFFF.
    std::size_t size = 0;
    // The range of an ordinary continuation byte; four lead bytes narrow it for the byte right
    // after them.
    unsigned char low = 0x80, high = 0xbf;
    // Leads 0xc0 and 0xc1 are left out because they could only begin overlong forms of ASCII.
    if (lead >= 0xc2 && lead <= 0xdf) {
        size = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        size = 3;
        // Below 0xa0 the point would be under U+0800, which two bytes already hold.
        if (lead == 0xe0) low = 0xa0;
        // From 0xa0 up the point would be a surrogate, U+D800 to U+DFFF.
        if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        size = 4;
        // Below 0x90 the point would be under U+10000, which three bytes already hold.
        if (lead == 0xf0) low = 0x90;
        // F4 8F BF BF is U+10FFFF, the last code point.
        if (lead == 0xf4) high = 0x8f;
    } else {
        // A continuation byte with no lead before it, or a byte that never occurs in UTF-8.
        return 0;
    }
    // The length test must come first: it keeps byte(at + 1) from reading past the end of a
    // cut-off sequence. The subtraction cannot wrap as long as at lies inside text, which the
    // callers' loops ensure.
    if (text.size() - at < size || byte(at + 1) < low || byte(at + 1) > high) return 0;
    // The shifted mask keeps the lead's payload bits: 0x1f for two bytes, 0x0f for three, 0x07 for
    // four. E2 82 AC starts as 0x2, becomes 0x82 after the second byte and 0x20AC after the third.
    point = lead & (0x7f >> size);
    for (std::size_t i = 1; i < size; ++i) {
        // The second byte has passed its narrower test already; for the third and fourth this is
        // the only one.
        if ((byte(at + i) & 0xc0) != 0x80) return 0;
        point = (point << 6) | (byte(at + i) & 0x3f);
    }
    return size;
}

// The C0 controls, DEL and the C1 controls. The last are two bytes long in UTF-8, so a control is
// not always a single byte.
bool IsControl(char32_t point) { return point < 0x20 || (point >= 0x7f && point <= 0x9f); }

// Whether the name shows as it is: valid UTF-8 and no control character.
bool IsPlain(std::string_view name) {
    // An empty name never enters the loop and counts as plain, so Quoted gives '' for it.
    char32_t point = 0;
    for (std::size_t at = 0; at < name.size();) {
        const std::size_t size = Utf8Sequence(name, at, point);
        if (size == 0 || IsControl(point)) return false;
        at += size;
    }
    return true;
}

using Reason = veltrano::FileError::Reason;

// The library's words for a reason, where the command says the same.
std::string WordsOf(Reason reason) { return std::string(veltrano::FileError::words(reason)); }

// "<lead> 'path': <why>", the shape of every failure that names a file.
Error About(const std::string& lead, const std::string& path, const std::string& why) {
    return Error(kExitFailure, lead + " " + Quoted(path) + ": " + why);
}

}  // namespace

// Gives the name in a form a shell with $'...' reads back as the same bytes. A plain name just
// gets quotes; otherwise the loop switches between '...' and $'...' as needed. The name a, line
// feed, b becomes 'a'$'\n''b'.
std::string Quoted(std::string_view name) {
    std::string text(1, '\'');
    if (IsPlain(name)) return text.append(name).append(1, '\'');
    // Inside '...' everything is literal but the quote itself; what cannot
    // be shown goes into a $'...' of backslash escapes.
    bool escaping = false;
    // Adds one byte as an escape. The first of a run closes the open '...' and starts a $'...';
    // the ones after it stay inside.
    const auto escape = [&](unsigned char byte) {
        if (!escaping) text += "'$'";
        escaping = true;
        static constexpr char kNamed[] = "abtnvfr";  // \a (7) to \r (13)
        text += '\\';
        if (byte >= 7 && byte <= 13) {
            // Line feed is 10, so index 3, the n.
            text += kNamed[byte - 7];
        } else {
            // Three octal digits, the top two bits first: 0x1b gives \033 and 0xff gives \377.
            text += static_cast<char>('0' + (byte >> 6));
            text += static_cast<char>('0' + ((byte >> 3) & 7));
            text += static_cast<char>('0' + (byte & 7));
        }
    };
    char32_t point = 0;
    for (std::size_t at = 0; at < name.size();) {
        const std::size_t size = Utf8Sequence(name, at, point);
        // The size is tested first because point keeps its previous value when the bytes are no
        // sequence. U+0085, the bytes C2 85, is a control of size 2 and comes out as \302\205.
        if (size == 0 || IsControl(point)) {
            // Not UTF-8: the one byte; a control: each byte of it.
            for (std::size_t i = 0; i < std::max<std::size_t>(size, 1); ++i)
                escape(static_cast<unsigned char>(name[at + i]));
            at += std::max<std::size_t>(size, 1);
            continue;
        }
        // A quote closes a $'...' as it closes a '...', so it needs no ''
        // after one: \' between the two.
        if (name[at] == '\'') text += "'\\''";
        else text.append(escaping ? "''" : "").append(name.substr(at, size));
        // Both branches above leave a plain '...' open, which the next character continues and the
        // last line closes.
        escaping = false;
        at += size;
    }
    return text.append(1, '\'');
}

// For words that read better bare, such as the lone - of an option. Only control characters and
// invalid UTF-8 bring quotes; a name with a space stays as it is.
std::string Shown(std::string_view name) { return IsPlain(name) ? std::string(name) : Quoted(name); }

// Takes an errno value, hence the generic category.
Error Failure(const std::string& what, const std::string& path, int error) {
    return Failure(what, path, std::error_code(error, std::generic_category()));
}

Error Failure(const std::string& what, const std::string& path, std::error_code code) {
    return About("cannot " + what, path, Words(code));
}

void Fail(const std::string& what, const std::string& path, int error) { throw Failure(what, path, error); }

Error OpenInputFailure(const std::string& path, int error) {
    return OpenInputFailure(path, std::error_code(error, std::generic_category()));
}

// The test compares against a portable condition, not a raw number, so a code of the system's own
// category that means a directory matches too. Only then is the advice to use tar added.
Error OpenInputFailure(const std::string& path, std::error_code code) {
    Error failure = About(WordsOf(Reason::open_input), path, Words(code));
    if (code != std::errc::is_a_directory) return failure;
    return Error(kExitFailure, failure.what() + std::string(" (a directory goes as an archive: tar c ") +
                                   Quoted(path) + " | veltrano encrypt ...)");
}

Error OutOfMemory() { return Error(kExitFailure, WordsOf(Reason::no_memory)); }

// The standard output label is not a file name, so it goes unquoted and needs a sentence of its
// own.
Error CannotWrite(const std::string& output, const std::string& why) {
    if (output == kStandardOutput) return Error(kExitFailure, WordsOf(Reason::write) + " to " + output + ": " + why);
    return About(WordsOf(Reason::write), output, why);
}

Error InputFile(const std::string& name) { return CannotWrite(name, "it is the input file"); }

void RefuseTerminal() { throw Error(kExitFailure, "refusing to write ciphertext to a terminal"); }

// Turns the library's exception into the command's wording, using the names the user gave and not
// the exception's paths, apart from a left temporary, which only the exception knows. The switch
// has no default, so compilers that check enumerations can point out a new reason.
Error FromFileError(const std::string& input, const std::string& output, const veltrano::FileError& e) {
    const std::error_code code = e.code();
    switch (e.reason()) {
        case Reason::open_input: return OpenInputFailure(input, code);
        case Reason::read: return About(WordsOf(Reason::read), input, Words(code));
        // The code is not used here: the library's words for the reason are the explanation.
        case Reason::shrank: return About(WordsOf(Reason::read), input, WordsOf(Reason::shrank));
        case Reason::same_file: return InputFile(output);
        case Reason::not_regular: return CannotWrite(output, WordsOf(Reason::not_regular));
        case Reason::exists: return CannotWrite(output, Words(code) + " (use --force to replace it)");
        case Reason::left_temporary:
            // In a directory that lets names in but none out: emptied, and named.
            return CannotWrite(output, Words(code) + "; its temporary " + Quoted(NameOf(e.path2())) +
                                           " could not be removed and was left empty");
        case Reason::no_memory: return OutOfMemory();
        case Reason::write: return CannotWrite(output, Words(code));
        case Reason::nested_tree:
        case Reason::is_directory:
        case Reason::open_directory:
        case Reason::create_temporary:
        case Reason::commit: break;
    }
    // Whatever else befell the output: named as it stands, quoted.
    return Failure("write", output, code);
}

// A zero code means there is no system error to add, and the message ends after what.
std::string FileWarning(const std::string& file, std::string_view what, std::error_code code) {
    std::string message = "warning: " + Quoted(file) + ": " + std::string(what);
    if (code) message += ": " + code.message();
    return message;
}

std::string DeviceNotFile(const std::string& target, const std::string& device) {
    return "warning: " + Quoted(target) + " is the device " + device + ", not a file";
}

Error NoFileMatches(const std::string& pattern) { return Error(kExitFailure, "no file matches " + Quoted(pattern)); }

Error MatchNotUnicode(const std::string& pattern) {
    return Error(kExitFailure, "a file matching " + Quoted(pattern) + " has a name that is not Unicode text");
}

// Gives the phrase with its quotes already in place, fit for the key argument of functions such as
// KeyIsEmpty, which add none themselves.
std::string KeyFileNamed(const std::string& path) {
    return "key file " + Quoted(path == "-" ? kStandardInput : path);
}

std::string EnvironmentNamed(const std::string& name) { return "environment variable " + Quoted(name); }

Error KeyIsEmpty(const std::string& key) { return Error(kExitUsage, key + " is empty"); }

Error KeyTooLong(const std::string& key) {
    // The shift below rounds down, so a limit of one and a half MiB would be told as 1.
    static_assert(kMaxKeySourceBytes % (std::size_t{1} << 20) == 0, "the limit is said in MiB");
    return Error(kExitUsage, key + " is longer than " + std::to_string(kMaxKeySourceBytes >> 20) + " MiB");
}

Error KeyNotUnicode(const std::string& key) { return Error(kExitUsage, key + " is not valid Unicode text"); }

Error KeyNotSet(const std::string& key) { return Error(kExitUsage, key + " is not set"); }

Error KeyFailure(const std::string& key, std::error_code code) { return Error(kExitUsage, key + ": " + Words(code)); }

// Built on Failure, so it ends with kExitFailure, unlike KeyFailure, which counts as a usage
// error.
Error CannotReadKey(const std::string& terminal, std::error_code code) {
    return Failure("read the key from", terminal, code);
}

Error NoKeyGiven() {
    return Error(kExitUsage, "no key given: use --key-file or --key-env, or run on a terminal to be asked");
}

Error KeysDoNotMatch() { return Error(kExitUsage, "the keys do not match"); }

std::string KeyFileOpenToOthers(const std::string& path, unsigned mode) {
    char octal[8];
    // The mask drops the file type bits and leaves at most four octal digits: 0100644 is shown as
    // 0644.
    std::snprintf(octal, sizeof octal, "%04o", mode & 07777);
    return "warning: the key file " + Quoted(path) + " is readable by others (mode " + octal +
           "): keep keys in files only their owner can read (chmod 600)";
}

std::string KeyEndsInNewline(const std::string& keyFile) {
    return "note: " + (keyFile == "-" ? "the key on " + kStandardInput : "the key file " + Quoted(keyFile)) +
           " ends in a newline, which is part of the key (--key-trim-newline drops it)";
}

Error KeyAndDataOnStandardInput(const std::string& keyFile) {
    // Shown keeps a plain - bare, so the message begins with -k - as it was typed.
    return Error(kExitUsage, "-k " + Shown(keyFile) +
                                 " reads the key from standard input, but the data comes from there too; "
                                 "name the input file");
}

Error NotAWholeNumber(const std::string& option, unsigned max) {
    return Error(kExitUsage, option + " must be a whole number from 1 to " + std::to_string(max));
}

Error SuffixHolds(const std::string& suffix, char bad) {
    return Error(kExitUsage, "--suffix " + Quoted(suffix) + " holds a '" + bad + "': it must end a file name");
}

Error SuffixNeedsOutputDir() { return Error(kExitUsage, "--suffix needs --output-dir"); }

Error DoesNotEndIn(const std::string& input, const std::string& suffix) {
    return Error(kExitUsage, Quoted(input) + " does not end in " + Quoted(suffix));
}

Error StandardInputToOutputDir() { return Error(kExitUsage, kStandardInput + " cannot go to --output-dir"); }

Error NamesNoFile(const std::string& input) {
    return Error(kExitUsage, Quoted(input) + " names no file to write into --output-dir");
}

Error SameTarget(const std::string& output) {
    return Error(kExitUsage, "two inputs would both be written to " + Quoted(output));
}

Error StandardInputTwice(const std::string& first, const std::string& second) {
    return Error(kExitUsage,
                 Quoted(first) + " and " + Quoted(second) + " both name " + kStandardInput + ", which can be read once");
}

Error SeveralInputs() { return Error(kExitUsage, "several inputs need --output-dir"); }

Error RecursiveNeedsOutputDir() { return Error(kExitUsage, "--recursive needs --output-dir"); }

Error TreeOverlapsOutputDir(const std::string& tree, const std::string& outputDir) {
    return Error(kExitUsage, "the tree " + Quoted(tree) + " and --output-dir " + Quoted(outputDir) +
                                 " overlap: a run never reads its own outputs");
}

Error CannotReadDirectory(const std::string& directory, std::error_code code) {
    return Failure("read directory", directory, code);
}

Error OutputTaken(const std::string& input, std::error_code code) {
    // Any code other than is_a_directory gets the wording about case, so a caller must not pass
    // codes of other failures.
    return About("cannot write the output of", input,
                 code == std::errc::is_a_directory ? "a folder of the tree has its name"
                                                   : "another output's name differs from it only in case");
}

namespace {

// Said of each entry when there are no more than this many; past it, a
// line of counts, as a run over a large tree would otherwise bury its
// failures among the names.
constexpr std::size_t kFewSkipped = 3;

// Only 1 takes the singular; 0 reads as "0 files".
std::string Count(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

using SkipReason = veltrano::TreeSkip::Reason;

std::string WhySkipped(SkipReason reason, const std::string& suffix) {
    switch (reason) {
        case SkipReason::symbolic_link: return "a symbolic link, not followed";
        case SkipReason::special_file: return "not a regular file (a device, FIFO or socket)";
        case SkipReason::no_suffix: break;
    }
    // Reached by no_suffix alone, the one reason that needs the suffix.
    return "does not end in " + Quoted(suffix);
}

}  // namespace

// The lines to print, without printing them; empty when nothing was skipped. With five entries and
// named false, two links and three files lacking .x give one line: skipped 5 (2 symbolic links, 3
// not ending in '.x'); -v names them.
std::vector<std::string> SkipReport(std::span<const veltrano::TreeSkip> skipped, bool named,
                                    const std::string& suffix) {
    std::vector<std::string> lines;
    if (skipped.empty()) return lines;
    if (named || skipped.size() <= kFewSkipped) {
        for (const auto& skip : skipped)
            lines.push_back("skipped " + Quoted(NameOf(skip.path)) + ": " + WhySkipped(skip.reason, suffix));
        return lines;
    }
    std::size_t links = 0, special = 0, unsuffixed = 0;
    for (const auto& skip : skipped) {
        switch (skip.reason) {
            case SkipReason::symbolic_link: ++links; break;
            case SkipReason::special_file: ++special; break;
            case SkipReason::no_suffix: ++unsuffixed; break;
        }
    }
    std::string counts;
    // Leaves out kinds with a count of zero and puts a comma only between those present.
    const auto add = [&](std::size_t n, const std::string& what) {
        if (n > 0) counts += (counts.empty() ? "" : ", ") + what;
    };
    add(links, Count(links, "symbolic link", "symbolic links"));
    add(special, Count(special, "device, FIFO or socket", "devices, FIFOs or sockets"));
    add(unsuffixed, std::to_string(unsuffixed) + " not ending in " + Quoted(suffix));
    lines.push_back("skipped " + std::to_string(skipped.size()) + " (" + counts + "); -v names them");
    return lines;
}

std::string FailedCount(std::size_t filesFailed, std::size_t files, std::size_t directoriesFailed) {
    std::string text;
    // Files are left out only when directories alone failed: 0 of 5 files with one directory gives
    // "1 directory failed", while 2 of 5 gives "2 of 5 files and 1 directory failed".
    if (filesFailed > 0 || directoriesFailed == 0)
        text = std::to_string(filesFailed) + " of " + Count(files, "file", "files");
    if (directoriesFailed > 0)
        text += (text.empty() ? "" : " and ") + Count(directoriesFailed, "directory", "directories");
    return text + " failed";
}

std::string UnknownCommand(const std::string& word) { return "unknown command " + Quoted(word); }

std::string NoCommandGiven() { return "no command given: name encrypt or decrypt"; }

std::string ArgumentNotUnicode(int index) {
    return "argument " + std::to_string(index) + " is not valid Unicode text";
}

void SayUsage(const std::string& message) { Say(message + "; try 'veltrano --help'"); }

// Adds the prefix and the line end, so message carries neither. Clearing and message go out as one
// text under the lock. The mutex is not recursive, so nothing that holds it may call this; the
// batch calls it while holding its own report lock, so that one is taken first.
void Say(const std::string& message) {
    std::lock_guard lock(g_stderrMutex);
    std::string text;
    if (g_lineShown) text = ClearLine();  // no tail of the bar stays behind
    text += "veltrano: " + message + "\n";
    PutOnStandardError(text);
}

// Writes text as it stands. The caller says through shown whether an unfinished line is now on the
// screen; after false, Say clears nothing.
void PutProgress(const std::string& text, bool shown) {
    std::lock_guard lock(g_stderrMutex);
    PutOnStandardError(text);
    g_lineShown = shown;
}

}  // namespace tool
