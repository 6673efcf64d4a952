// veltrano: encrypts and decrypts files and pipes under a key.
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "cleanup.h"
#include "descriptors.h"
#include "errors.h"
#include "hardening.h"
#include "jobs.h"
#include "keys.h"
#include "progress.h"
#ifdef _WIN32
#include "platform_win32.h"
#endif

namespace {

using tool::Error;
using tool::Job;
using veltrano::Direction;

// Inputs of this size or more get a progress line on a terminal.
constexpr std::uint64_t kProgressThreshold = std::uint64_t{64} << 20;
// More files at once than this only adds threads that wait on each other.
constexpr unsigned kMaxJobs = 1024;

struct Options {
    std::vector<std::string> inputs;
    std::string output;
    std::string outputDir;
    std::string suffix;
    std::string keyFile;
    std::string keyEnv;
    std::string jobsText;  // checked here, for a plain message
    unsigned jobs = 0;
    bool keyTrimNewline = false;
    bool force = false;
    bool noSync = false;
    bool progress = false;
    bool quiet = false;
    bool onePerThread = false;  // a peer for the benchmark, not for users
};

void Report(const Error& e) { tool::Say(e.what()); }

// Said in every --help: what users would otherwise take for granted.
constexpr const char* kWrongKey =
    "A wrong key is not detected: it decrypts to wrong bytes, with no error.";
constexpr const char* kTypedKeys =
    "A typed key (prompt or --key-env) is used as raw bytes: no salt, no stretching.";

// A count given on the command line: digits only, from 1 to max.
unsigned WholeNumber(const std::string& option, const std::string& text, unsigned max) {
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        throw tool::NotAWholeNumber(option, max);
    const unsigned long long value = std::stoull(text);
    if (value < 1 || value > max) throw tool::NotAWholeNumber(option, max);
    return static_cast<unsigned>(value);
}

#ifdef _WIN32
// What ends a directory's name in a path; on Windows a drive's "C:" too.
constexpr const char* kSeparators = "/\\:";
// Never in a name on Windows, as a suffix must be one.
constexpr const char* kNotInNames = "/\\:*?\"<>|";
#else
constexpr const char* kSeparators = "/";
constexpr const char* kNotInNames = "/";
#endif

// dir/name, with one slash between them however dir ends.
std::string Join(const std::string& dir, const std::string& name) {
    return std::string_view(kSeparators).find(dir.back()) != std::string_view::npos ? dir + name : dir + "/" + name;
}

#ifdef _WIN32
// Creates the directory and its missing parents, as mkdir -p does; each
// gets the access its parent passes on.
void MakeDirectories(const std::string& path) {
    const std::wstring full = tool::LongPath(path);
    if (full.empty() || full.rfind(L"\\\\.\\", 0) == 0) tool::Fail("create directory", path, ENOTDIR);
    // \\?\C:\ and \\?\UNC\server\share\ are there, not to be made.
    std::size_t start = 7;
    if (full.rfind(L"\\\\?\\UNC\\", 0) == 0) {
        start = full.find(L'\\', full.find(L'\\', 8) + 1);
        if (start == std::wstring::npos) return;
        ++start;
    }
    for (std::size_t end = full.find(L'\\', start);; end = full.find(L'\\', end + 1)) {
        const std::wstring prefix = full.substr(0, end);
        if (!::CreateDirectoryW(prefix.c_str(), nullptr)) {
            const DWORD error = ::GetLastError();
            if (error != ERROR_ALREADY_EXISTS) tool::FailWindows("create directory", path, error);
            const DWORD attributes = ::GetFileAttributesW(prefix.c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
                tool::Fail("create directory", path, ENOTDIR);
        }
        if (end == std::wstring::npos || end + 1 == full.size()) return;
    }
}
#else
// Creates the directory and its missing parents, as mkdir -p does, each
// readable by its owner only (before the umask): the outputs are secrets.
void MakeDirectories(const std::string& path) {
    for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string prefix = path.substr(0, end);
        if (::mkdir(prefix.c_str(), 0700) != 0) {
            const int error = errno;
            struct stat st {};
            if (error != EEXIST) tool::Fail("create directory", path, error);
            if (::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                tool::Fail("create directory", path, ENOTDIR);
        }
        if (end == std::string::npos) return;
    }
}
#endif

// The key file's bytes, printable text that ends in one newline: most
// likely typed or written by echo, with a newline the user did not mean.
bool EndsInTypedNewline(std::span<const std::byte> key) {
    if (key.size() < 2 || key.back() != std::byte{'\n'} || key[key.size() - 2] == std::byte{'\n'})
        return false;
    return std::all_of(key.begin(), key.end() - 1, [](std::byte b) {
        const auto c = std::to_integer<unsigned char>(b);
        return c == '\t' || (c >= 0x20 && c != 0x7f);
    });
}

// Known sizes of the inputs, for the progress line; 0 when none is known.
std::uint64_t TotalSize(const std::vector<Job>& jobs) {
    std::uint64_t total = 0;
#ifdef _WIN32
    for (const auto& job : jobs) {
        LARGE_INTEGER size{};
        WIN32_FILE_ATTRIBUTE_DATA data{};
        const HANDLE in = tool::HandleOf(0);
        if (job.standardInput) {
            if (::GetFileType(in) == FILE_TYPE_DISK && ::GetFileSizeEx(in, &size))
                total += static_cast<std::uint64_t>(size.QuadPart);
        } else if (::GetFileAttributesExW(tool::LongPath(job.input).c_str(), GetFileExInfoStandard, &data) &&
                   !(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            total += (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
        }
    }
#else
    for (const auto& job : jobs) {
        struct stat st {};
        const int rc = job.standardInput ? ::fstat(STDIN_FILENO, &st) : ::stat(job.input.c_str(), &st);
        if (rc == 0 && S_ISREG(st.st_mode)) total += static_cast<std::uint64_t>(st.st_size);
    }
#endif
    return total;
}

// The name an output takes in --output-dir: the input's own, with the
// suffix added on encryption and taken off on decryption.
std::string Named(const std::string& base, const std::string& suffix, Direction direction,
                  const std::string& input) {
    if (suffix.empty()) return base;
    if (direction == Direction::encrypt) return base + suffix;
    if (base.size() <= suffix.size() || base.compare(base.size() - suffix.size(), suffix.size(), suffix) != 0)
        throw tool::DoesNotEndIn(input, suffix);
    return base.substr(0, base.size() - suffix.size());
}

// The job from input into output. Every name of standard input is read as
// "-" is, from where it stands (a shell may have read part of it), as the
// key is: the rule is NamesStandardStream's alone.
Job JobOf(const std::string& input, std::string output) {
    return {input, std::move(output), tool::NamesStandardStream(input, STDIN_FILENO)};
}

std::vector<Job> Plan(const Options& o, Direction direction) {
    const std::vector<std::string> standardInput = {"-"};
    const std::vector<std::string>& inputs = o.inputs.empty() ? standardInput : o.inputs;
    std::vector<Job> jobs;
    if (const auto bad = o.suffix.find_first_of(kNotInNames); bad != std::string::npos)
        throw tool::SuffixHolds(o.suffix, o.suffix[bad]);
    if (!o.outputDir.empty()) {
        // Reserved, so that the targets seen stay where they are; a hash of
        // them, since a run may name many thousands of inputs.
        jobs.reserve(inputs.size());
        std::unordered_set<std::string_view> targets(inputs.size());
        const std::string* readsStandardInput = nullptr;
        for (const auto& input : inputs) {
            if (input == "-") throw tool::StandardInputToOutputDir();
            const auto slash = input.find_last_of(kSeparators);
            const std::string base = slash == std::string::npos ? input : input.substr(slash + 1);
            if (base.empty() || base == "." || base == "..")
                throw tool::NamesNoFile(input);
            jobs.push_back(JobOf(input, Join(o.outputDir, Named(base, o.suffix, direction, input))));
            if (!targets.insert(jobs.back().output).second)
                throw tool::SameTarget(jobs.back().output);
            // Read once, it is at its end for the second: that output would
            // be empty, not the data.
            if (jobs.back().standardInput) {
                if (readsStandardInput) throw tool::StandardInputTwice(*readsStandardInput, input);
                readsStandardInput = &input;
            }
        }
        return jobs;
    }
    if (!o.suffix.empty()) throw tool::SuffixNeedsOutputDir();
    if (inputs.size() > 1) throw tool::SeveralInputs();
    jobs.push_back(JobOf(inputs[0], o.output.empty() ? "-" : o.output));
    return jobs;
}

std::unique_ptr<tool::SecretBuffer> GetKey(const Options& o, const std::vector<Job>& jobs,
                                           Direction direction) {
    std::unique_ptr<tool::SecretBuffer> key;
    if (!o.keyFile.empty()) {
        // /dev/stdin and its like, or the file open there, is read as -k -
        // is: once, from descriptor 0, never opened anew from its start.
        const bool fromStdin = tool::NamesStandardStream(o.keyFile, STDIN_FILENO);
        if (fromStdin && std::any_of(jobs.begin(), jobs.end(), [](const Job& job) { return job.standardInput; }))
            throw tool::KeyAndDataOnStandardInput(o.keyFile);
        key = tool::KeyFromFile(o.keyFile, fromStdin);
        if (o.keyTrimNewline && key->size > 0 &&
            key->data()[key->size - 1] == std::byte{'\n'}) {
            key->data()[--key->size] = std::byte{0};
            tool::CheckKeySize(key->size, tool::kTheKey);
        } else if (EndsInTypedNewline(key->bytes())) {
            // On decryption too: there the stray newline shows as garbage.
            tool::Say(tool::KeyEndsInNewline(o.keyFile));
        }
        return key;
    }
    if (!o.keyEnv.empty()) return tool::KeyFromEnvironment(o.keyEnv);
    // A key typed for encryption is asked twice: a typo there loses the data.
    return tool::KeyFromPrompt(direction == Direction::encrypt);
}

int Run(const Options& o, Direction direction) {
    const bool encrypting = direction == Direction::encrypt;
    const std::vector<Job> jobs = Plan(o, direction);
    // Said before the key is asked for, not after it was typed twice.
    if (encrypting && tool::NamesStandardStream(jobs[0].output, STDOUT_FILENO) && tool::IsTerminal(STDOUT_FILENO))
        tool::RefuseTerminal();
    const auto key = GetKey(o, jobs, direction);
    tool::KeepInMemory(key->data(), key->size);
    // Once, before any job: a directory that cannot be made is one error,
    // not one for every input.
    if (!o.outputDir.empty()) MakeDirectories(o.outputDir);

    tool::Progress progress;
    std::optional<tool::ProgressLine> line;
    // The inputs' sizes only where a line may be drawn: a look at each
    // input that a quiet run does not need.
    if (!o.quiet && (o.progress || tool::IsTerminal(STDERR_FILENO))) {
        const std::uint64_t total = TotalSize(jobs);
        if (o.progress || total >= kProgressThreshold) line.emplace(progress, total);
    }

    const bool done = tool::RunJobs(jobs, key->bytes(),
                                    {.direction = direction,
                                     .output = {.force = o.force, .refuseTerminal = encrypting, .sync = !o.noSync},
                                     .threads = o.jobs,
                                     .outputDir = o.outputDir,
                                     .pairing = !o.onePerThread},
                                    progress);
    line.reset();
    return done ? 0 : tool::kExitFailure;
}

void AddOptions(CLI::App& sub, Options& o) {
    sub.add_option("INPUT", o.inputs, "Files to read; none, or -, reads standard input");
    auto* output = sub.add_option("-o,--output", o.output,
                                  "Write to FILE (- is standard output, the default)")
                       ->type_name("FILE");
    sub.add_option("-O,--output-dir", o.outputDir,
                   "Write each input to DIR under its own file name; DIR is created if missing")
        ->type_name("DIR")
        ->excludes(output);
    sub.add_option("--suffix", o.suffix,
                   "With -O: add SUFFIX to each name when encrypting, take it off when decrypting")
        ->type_name("SUFFIX");
    auto* keyFile = sub.add_option("-k,--key-file", o.keyFile,
                                   "The key is the whole content of FILE, byte for byte")
                        ->type_name("FILE");
    sub.add_flag("--key-trim-newline", o.keyTrimNewline,
                 "Drop one newline at the end of the key file")
        ->needs(keyFile);
    sub.add_option("--key-env", o.keyEnv,
                   "The key is the value of environment variable NAME, as raw bytes")
        ->type_name("NAME")
        ->excludes(keyFile);
    sub.add_option("-j,--jobs", o.jobsText,
                   "Files to work on at once (default: the number of cores it may use)")
        ->type_name("N");
    sub.add_flag("-f,--force", o.force, "Replace an existing output file");
    sub.add_flag("--no-sync", o.noSync, "Do not wait for output files to reach the disk");
    auto* progress = sub.add_flag("--progress", o.progress, "Show progress even when not on a terminal");
    sub.add_flag("-q,--quiet", o.quiet, "Show no progress")->excludes(progress);
    // One file a thread however many there are: what the benchmark
    // compares the paired runs with. Left out of the help.
    sub.add_flag("--one-file-per-thread", o.onePerThread)->group("");
}

int Main(int argc, char** argv) {
    tool::ReserveStandardStreams();
    tool::KeepSecretsInProcess();
    tool::StartSignalWatcher();

    CLI::App app{"Encrypts and decrypts files under a key with the Veltrano stream cipher.\n"
                 "The key comes from a file (-k), an environment variable (--key-env) or a\n"
                 "prompt on the terminal, never from the command line.\n" +
                     std::string(kTypedKeys) + "\n" + kWrongKey,
                 "veltrano"};
    app.require_subcommand(1);
    // /x is a path on Windows as anywhere, never an option.
    app.allow_windows_style_options(false);
    app.add_flag_callback(
        "--version",
        [] {
            std::cout << "veltrano " << VELTRANO_TOOL_VERSION << " (library " << veltrano::version()
                      << ")\n";
            throw CLI::Success();
        },
        "Print the version, then exit");
    Options options;
    auto* encrypt = app.add_subcommand("encrypt", "Encrypt the inputs");
    auto* decrypt = app.add_subcommand("decrypt", "Decrypt the inputs");
    AddOptions(*encrypt, options);
    AddOptions(*decrypt, options);
    for (auto* sub : {encrypt, decrypt})
        sub->footer("Without -k or --key-env the key is asked for on the terminal.\n" +
                    std::string(kTypedKeys) + "\n" + kWrongKey + "\nSee veltrano(1).");
    app.footer("Exit status: 0 on success, 1 when an operation failed, 2 on a usage error.\n"
               "See veltrano(1).");

    // The first word that is not an option names the command.
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word.empty() || word[0] == '-') continue;
        if (word == "encrypt" || word == "decrypt") break;
        tool::SayUsage(tool::UnknownCommand(word));
        return tool::kExitUsage;
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::Success&) {
        return 0;
    } catch (const CLI::ParseError& e) {
        // In the command's own words, as its other messages: no command is
        // the one requirement left when no subcommand was parsed, and the
        // parser's sentences start in lower case here.
        std::string message = e.what();
        if (!encrypt->parsed() && !decrypt->parsed() && dynamic_cast<const CLI::RequiredError*>(&e))
            message = tool::NoCommandGiven();
        else if (message.size() > 1 && std::isupper(static_cast<unsigned char>(message[0])) &&
                 std::islower(static_cast<unsigned char>(message[1])))
            message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
        tool::SayUsage(message);
        return tool::kExitUsage;
    }

    try {
        if (!options.jobsText.empty()) options.jobs = WholeNumber("--jobs", options.jobsText, kMaxJobs);
#ifdef _WIN32
        // Before anything is read or made: a pattern that matches nothing
        // leaves no -O folder behind.
        options.inputs = tool::ExpandWildcards(options.inputs);
#endif
        return Run(options, encrypt->parsed() ? Direction::encrypt : Direction::decrypt);
    } catch (const Error& e) {
        Report(e);
        return e.exitCode();
    } catch (const std::bad_alloc&) {
        Report(tool::OutOfMemory());
        return tool::kExitFailure;
    }
}

}  // namespace

#ifdef _WIN32
// The arguments as Windows holds them, UTF-16, each to the UTF-8 that the
// rest of the command works in, so that any file name works.
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> words;
    for (int i = 0; i < argc; ++i) {
        auto word = tool::Utf8(argv[i], std::wcslen(argv[i]));
        if (!word) {
            tool::SayUsage(tool::ArgumentNotUnicode(i));
            return tool::kExitUsage;
        }
        words.push_back(std::move(*word));
    }
    std::vector<char*> pointers;
    for (auto& word : words) pointers.push_back(word.data());
    pointers.push_back(nullptr);
    return Main(argc, pointers.data());
}
#else
int main(int argc, char** argv) { return Main(argc, argv); }
#endif
