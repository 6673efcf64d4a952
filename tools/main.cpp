// veltrano: encrypts and decrypts files and pipes under a key. The options
// and main are here; what a command line goes to is plan.cpp's, and what
// it does run.cpp's.
#include <CLI/CLI.hpp>
#include <cctype>
#include <iostream>
#include <string>
#include <vector>

#include "arguments.h"
#include "cleanup.h"
#include "descriptors.h"
#include "errors.h"
#include "hardening.h"
#include "plan.h"

namespace {

using tool::Error;
using tool::Options;
using veltrano::Direction;

// More files at once than this only adds threads that wait on each other.
constexpr unsigned kMaxJobs = 1024;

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

void AddOptions(CLI::App& sub, Options& o) {
    sub.add_option("INPUT", o.inputs, "Files to read; none, or -, reads standard input");
    auto* output = sub.add_option("-o,--output", o.output,
                                  "Write to FILE (- is standard output, the default)")
                       ->type_name("FILE");
    sub.add_option("-O,--output-dir", o.outputDir,
                   "Write each input to DIR under its own file name; DIR is created if missing")
        ->type_name("DIR")
        ->excludes(output);
    auto* recursive = sub.add_flag("-r,--recursive", o.recursive,
                                   "With -O: each directory input's files to the same paths under DIR");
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
    sub.add_flag("-q,--quiet", o.quiet, "Show no progress, nor what -r skipped")->excludes(progress);
    sub.add_flag("-v,--verbose", o.verbose, "With -r: name every entry skipped")->needs(recursive);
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
        // Before anything is read or made: a pattern that matches nothing
        // leaves no -O folder behind.
        options.inputs = tool::ExpandWildcards(std::move(options.inputs), options.recursive);
        return tool::Run(options, encrypt->parsed() ? Direction::encrypt : Direction::decrypt);
    } catch (const Error& e) {
        Report(e);
        return e.exitCode();
    } catch (const std::bad_alloc&) {
        Report(tool::OutOfMemory());
        return tool::kExitFailure;
    }
}

}  // namespace

// The entry point is each system's (arguments.h).
int tool::Command(int argc, char** argv) { return Main(argc, argv); }
