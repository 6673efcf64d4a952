// The command's plan: what each input goes to, and where the key comes from.
#include "plan.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>

#include "descriptors.h"
#include "errors.h"
#include "keys.h"
#include "trees.h"

namespace tool {
namespace {

using veltrano::Direction;

// dir/name, with one slash between them however dir ends.
std::string Join(const std::string& dir, const std::string& name) {
    return std::string_view(kSeparators).find(dir.back()) != std::string_view::npos ? dir + name : dir + "/" + name;
}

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

// The name an output takes in --output-dir: the input's own, with the
// suffix added on encryption and taken off on decryption.
std::string Named(const std::string& base, const std::string& suffix, Direction direction,
                  const std::string& input) {
    if (suffix.empty()) return base;
    if (direction == Direction::encrypt) return base + suffix;
    if (base.size() <= suffix.size() || base.compare(base.size() - suffix.size(), suffix.size(), suffix) != 0)
        throw DoesNotEndIn(input, suffix);
    return base.substr(0, base.size() - suffix.size());
}

// The job from input into output. Every name of standard input is read as
// "-" is, from where it stands (a shell may have read part of it), as the
// key is: the rule is ReadsAsStandardInput's alone.
Job JobOf(const std::string& input, std::string output) {
    Job job;
    job.input = input;
    job.output = std::move(output);
    job.standardInput = ReadsAsStandardInput(input);
    return job;
}

// A job that fails in its place, never run: a file's, or a directory's.
Job FailedJob(const std::string& input, Error failure, bool directory) {
    Job job;
    job.input = input;
    job.failure = std::move(failure);
    job.directory = directory;
    return job;
}

// The outputs of a run into -O, each once by the system's rules for names
// (a hash of them, since a run may name many thousands of inputs), the
// directories to make, each once, and the input that reads standard input.
struct Seen {
    std::unordered_set<std::string> targets;
    std::unordered_set<std::string> directories;
    std::optional<std::string> readsStandardInput;
};

// Two jobs into one file would write the second over the first; standard
// input, read once, is at its end for a second job, whose output would be
// empty, not the data.
void Claim(Seen& seen, const Job& job) {
    if (!seen.targets.insert(TargetKey(job.output)).second) throw SameTarget(job.output);
    if (!job.standardInput) return;
    if (seen.readsStandardInput) throw StandardInputTwice(*seen.readsStandardInput, job.input);
    seen.readsStandardInput = job.input;
}

// What a walk could not do, as a job that fails in its place: an entry
// whose output another output takes (a file's by a folder of the tree, a
// file's or on Windows a folder's by a name that differs only in case), or
// a directory that could not be read.
Job FailedInTree(const veltrano::TreeFailure& failure) {
    const std::string name = NameOf(failure.path);
    if (failure.error == std::errc::is_a_directory || failure.error == std::errc::file_exists)
        return FailedJob(name, OutputTaken(name, failure.error), IsDirectoryInput(name));
    return FailedJob(name, CannotReadDirectory(name, failure.error), true);
}

// Whether the walk meets a before b: depth first, a folder before what it
// holds, each folder's names in byte order (of UTF-8, on Windows too); so
// by their parts in that order.
bool WalkedBefore(const std::filesystem::path& a, const std::filesystem::path& b) {
    auto i = a.begin(), j = b.begin();
    for (; i != a.end() && j != b.end(); ++i, ++j) {
        const std::u8string x = i->u8string(), y = j->u8string();
        if (x != y) return x < y;
    }
    return i == a.end() && j != b.end();
}

// A directory input of -r: the walk's directories, files and skips into
// the plan, its failures in their places. One that holds -O, is it or is
// inside it is refused before anything is made: the run would read its
// own outputs.
void AddTree(const std::string& input, const Options& o, Direction direction, Planned& planned, Seen& seen) {
    veltrano::TreePlan tree;
    try {
        tree = veltrano::plan_tree(PathOf(input), PathOf(o.outputDir), direction, {.suffix = o.suffix});
    } catch (const veltrano::FileError& e) {
        if (e.reason() == veltrano::FileError::Reason::nested_tree) throw TreeOverlapsOutputDir(input, o.outputDir);
        // A tree that cannot be opened fails in its place; the others go on.
        planned.jobs.push_back(FailedJob(input, FromFileError(input, o.outputDir, e), true));
        return;
    }
    for (const auto& directory : tree.directories) {
        std::string name = NameOf(directory);
        if (seen.directories.insert(TargetKey(name)).second) planned.directories.push_back(std::move(name));
    }
    // Each failure among the files where the walk met it, so that all are
    // told in the walk's order.
    std::size_t failed = 0;
    for (const auto& [from, to] : tree.files) {
        for (; failed < tree.failed.size() && WalkedBefore(tree.failed[failed].path, from); ++failed)
            planned.jobs.push_back(FailedInTree(tree.failed[failed]));
        planned.jobs.push_back(JobOf(NameOf(from), NameOf(to)));
        planned.jobs.back().nested = true;
        Claim(seen, planned.jobs.back());
    }
    for (; failed < tree.failed.size(); ++failed) planned.jobs.push_back(FailedInTree(tree.failed[failed]));
    planned.skipped.insert(planned.skipped.end(), tree.skipped.begin(), tree.skipped.end());
}

}  // namespace

Planned Plan(const Options& o, Direction direction) {
    const std::vector<std::string> standardInput = {"-"};
    const std::vector<std::string>& inputs = o.inputs.empty() ? standardInput : o.inputs;
    Planned planned;
    std::vector<Job>& jobs = planned.jobs;
    if (const auto bad = o.suffix.find_first_of(kNotInNames); bad != std::string::npos)
        throw SuffixHolds(o.suffix, o.suffix[bad]);
    if (!o.outputDir.empty()) {
        jobs.reserve(inputs.size());
        Seen seen;
        seen.targets.reserve(inputs.size());
        for (const auto& input : inputs) {
            if (input == "-") throw StandardInputToOutputDir();
            if (o.recursive && IsDirectoryInput(input)) {
                AddTree(input, o, direction, planned, seen);
                continue;
            }
            const auto slash = input.find_last_of(kSeparators);
            const std::string base = slash == std::string::npos ? input : input.substr(slash + 1);
            if (base.empty() || base == "." || base == "..")
                throw NamesNoFile(input);
            jobs.push_back(JobOf(input, Join(o.outputDir, Named(base, o.suffix, direction, input))));
            Claim(seen, jobs.back());
        }
        return planned;
    }
    if (o.recursive) throw RecursiveNeedsOutputDir();
    if (!o.suffix.empty()) throw SuffixNeedsOutputDir();
    if (inputs.size() > 1) throw SeveralInputs();
    jobs.push_back(JobOf(inputs[0], o.output.empty() ? "-" : o.output));
    return planned;
}

std::unique_ptr<SecretBuffer> KeyFor(const Options& o, const std::vector<Job>& jobs, Direction direction) {
    std::unique_ptr<SecretBuffer> key;
    if (!o.keyFile.empty()) {
        // /dev/stdin and its like, or the file open there, is read as -k -
        // is: once, from descriptor 0, never opened anew from its start.
        const bool fromStdin = NamesStandardStream(o.keyFile, STDIN_FILENO);
        if (fromStdin && std::any_of(jobs.begin(), jobs.end(), [](const Job& job) { return job.standardInput; }))
            throw KeyAndDataOnStandardInput(o.keyFile);
        key = KeyFromFile(o.keyFile, fromStdin);
        if (o.keyTrimNewline && key->size > 0 &&
            key->data()[key->size - 1] == std::byte{'\n'}) {
            key->data()[--key->size] = std::byte{0};
            CheckKeySize(key->size, kTheKey);
        } else if (EndsInTypedNewline(key->bytes())) {
            // On decryption too: there the stray newline shows as garbage.
            Say(KeyEndsInNewline(o.keyFile));
        }
        return key;
    }
    if (!o.keyEnv.empty()) return KeyFromEnvironment(o.keyEnv);
    // A key typed for encryption is asked twice: a typo there loses the data.
    return KeyFromPrompt(direction == Direction::encrypt);
}

}  // namespace tool
