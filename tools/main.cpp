// veltrano: encrypts and decrypts files and pipes under a key.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "tool.h"

namespace {

using tool::Error;
using tool::Fd;

// Inputs of this size or more get a progress line on a terminal.
constexpr std::uint64_t kProgressThreshold = std::uint64_t{64} << 20;

struct Options {
    std::vector<std::string> inputs;
    std::string output;
    std::string outputDir;
    std::string keyFile;
    std::string keyEnv;
    unsigned jobs = 0;
    bool force = false;
    bool noSync = false;
    bool progress = false;
    bool quiet = false;
};

struct Job {
    std::string input;   // "-": standard input
    std::string output;  // "-": standard output
};

void Report(const Error& e) { std::cerr << "veltrano: " << e.what() << '\n'; }

void RunJob(const Job& job, std::span<const std::byte> key, bool encrypting,
            const tool::Output::Options& outputOptions, tool::Progress& progress) {
    const bool fromStdin = job.input == "-";
    const std::string inName = fromStdin ? "standard input" : job.input;
    if (fromStdin) tool::RequireStandardStream(STDIN_FILENO, inName);
    Fd in(fromStdin ? STDIN_FILENO : ::open(job.input.c_str(), O_RDONLY | O_CLOEXEC), !fromStdin);
    if (in.get() < 0) tool::Fail("open", job.input, errno);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) tool::Fail("open", inName, errno);
    if (S_ISDIR(st.st_mode)) tool::Fail("open", inName, EISDIR);
    if (S_ISREG(st.st_mode)) ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    tool::Output out(job.output, in.get(), outputOptions);
    veltrano::Stream stream(key);
    tool::Pump(in.get(), inName, out.fd(), out.name(), stream, encrypting, progress);
    out.Commit();
}

// Known sizes of the inputs, for the progress line; 0 when none is known.
std::uint64_t TotalSize(const std::vector<Job>& jobs) {
    std::uint64_t total = 0;
    for (const auto& job : jobs) {
        struct stat st {};
        const int rc = job.input == "-" ? ::fstat(STDIN_FILENO, &st) : ::stat(job.input.c_str(), &st);
        if (rc == 0 && S_ISREG(st.st_mode)) total += static_cast<std::uint64_t>(st.st_size);
    }
    return total;
}

std::vector<Job> Plan(const Options& o) {
    std::vector<std::string> inputs = o.inputs;
    if (inputs.empty()) inputs.push_back("-");
    std::vector<Job> jobs;
    if (!o.outputDir.empty()) {
        std::set<std::string> targets;
        for (const auto& input : inputs) {
            if (input == "-") tool::Usage("standard input cannot go to --output-dir");
            const auto slash = input.find_last_of('/');
            const std::string base = slash == std::string::npos ? input : input.substr(slash + 1);
            if (base.empty() || base == "." || base == "..")
                tool::Usage("'" + input + "' names no file to write into --output-dir");
            const std::string target = o.outputDir + "/" + base;
            if (!targets.insert(target).second)
                tool::Usage("two inputs would both be written to '" + target + "'");
            jobs.push_back({input, target});
        }
        return jobs;
    }
    if (inputs.size() > 1) tool::Usage("several inputs need --output-dir");
    jobs.push_back({inputs[0], o.output.empty() ? "-" : o.output});
    return jobs;
}

std::unique_ptr<tool::SecretBuffer> GetKey(const Options& o, bool encrypting) {
    if (!o.keyFile.empty()) return tool::KeyFromFile(o.keyFile);
    if (!o.keyEnv.empty()) return tool::KeyFromEnvironment(o.keyEnv);
    return tool::KeyFromPrompt(encrypting);
}

int Run(const Options& o, bool encrypting) {
    const std::vector<Job> jobs = Plan(o);
    // Said before the key is asked for, not after it was typed twice.
    if (encrypting && jobs[0].output == "-" && ::isatty(STDOUT_FILENO))
        throw Error(tool::kExitFailure, "refusing to write ciphertext to a terminal");
    const auto key = GetKey(o, encrypting);
    tool::KeepInMemory(key->data(), key->size);

    tool::Progress progress;
    std::optional<tool::ProgressLine> line;
    const std::uint64_t total = TotalSize(jobs);
    if (!o.quiet && (o.progress || (total >= kProgressThreshold && ::isatty(STDERR_FILENO))))
        line.emplace(progress, total);

    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex reportMutex;
    const auto work = [&] {
        for (std::size_t i; (i = next++) < jobs.size();) {
            try {
                RunJob(jobs[i], key->bytes(), encrypting, {o.force, encrypting, !o.noSync}, progress);
            } catch (const Error& e) {
                failed = true;
                std::lock_guard lock(reportMutex);
                Report(e);
            } catch (const std::bad_alloc&) {
                failed = true;
                std::lock_guard lock(reportMutex);
                Report(Error(tool::kExitFailure, "out of memory"));
            }
        }
    };
    unsigned workers = o.jobs != 0 ? o.jobs : std::max(1u, std::thread::hardware_concurrency());
    workers = static_cast<unsigned>(std::min<std::size_t>(workers, jobs.size()));
    std::vector<std::thread> threads;
    for (unsigned w = 1; w < workers; ++w) threads.emplace_back(work);
    work();
    for (auto& t : threads) t.join();
    line.reset();
    return failed ? tool::kExitFailure : 0;
}

void AddOptions(CLI::App& sub, Options& o) {
    sub.add_option("INPUT", o.inputs, "Files to read; none, or -, reads standard input");
    auto* output = sub.add_option("-o,--output", o.output,
                                  "Write to FILE (- is standard output, the default)")
                       ->type_name("FILE");
    sub.add_option("-O,--output-dir", o.outputDir,
                   "Write each input to DIR under its own file name")
        ->type_name("DIR")
        ->excludes(output);
    auto* keyFile = sub.add_option("-k,--key-file", o.keyFile,
                                   "The key is the whole content of FILE, byte for byte")
                        ->type_name("FILE");
    sub.add_option("--key-env", o.keyEnv, "The key is the value of environment variable NAME")
        ->type_name("NAME")
        ->excludes(keyFile);
    sub.add_option("-j,--jobs", o.jobs, "Files to work on at once (default: one per core)")
        ->type_name("N")
        ->check(CLI::PositiveNumber);
    sub.add_flag("-f,--force", o.force, "Replace an existing output file");
    sub.add_flag("--no-sync", o.noSync, "Do not wait for output files to reach the disk");
    auto* progress = sub.add_flag("--progress", o.progress, "Show progress even when not on a terminal");
    sub.add_flag("-q,--quiet", o.quiet, "Show no progress")->excludes(progress);
}

}  // namespace

int main(int argc, char** argv) {
    tool::ReserveStandardStreams();
    tool::KeepSecretsInProcess();
    tool::StartSignalWatcher();

    CLI::App app{"Encrypts and decrypts files under a key with the Veltrano stream cipher.\n"
                 "The key comes from a file (-k), an environment variable (--key-env) or a\n"
                 "prompt on the terminal, never from the command line.",
                 "veltrano"};
    app.require_subcommand(1);
    app.add_flag_callback(
        "--version",
        [] {
            std::cout << "veltrano " << VELTRANO_TOOL_VERSION << '\n'
                      << veltrano::version() << '\n'
                      << veltrano::development_version() << '\n'
                      << veltrano::copyright() << '\n';
            throw CLI::Success();
        },
        "Print the version and the copyright, then exit");
    Options options;
    auto* encrypt = app.add_subcommand("encrypt", "Encrypt the inputs");
    auto* decrypt = app.add_subcommand("decrypt", "Decrypt the inputs");
    AddOptions(*encrypt, options);
    AddOptions(*decrypt, options);
    app.footer("Exit status: 0 on success, 1 when an operation failed, 2 on a usage error.\n"
               "See veltrano(1).");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::Success&) {
        return 0;
    } catch (const CLI::ParseError& e) {
        std::cerr << "veltrano: " << e.what() << "\nTry 'veltrano --help'.\n";
        return tool::kExitUsage;
    }

    try {
        return Run(options, encrypt->parsed());
    } catch (const Error& e) {
        Report(e);
        return e.exitCode();
    } catch (const std::bad_alloc&) {
        Report(Error(tool::kExitFailure, "out of memory"));
        return tool::kExitFailure;
    }
}
