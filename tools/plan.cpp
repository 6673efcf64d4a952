// The command's plan: what each input goes to, and where the key comes from.
#include "plan.h"

#include <unistd.h>

#include <algorithm>
#include <span>
#include <string_view>
#include <unordered_set>

#include "descriptors.h"
#include "errors.h"
#include "keys.h"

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
    return {input, std::move(output), ReadsAsStandardInput(input), {}};
}

}  // namespace

std::vector<Job> Plan(const Options& o, Direction direction) {
    const std::vector<std::string> standardInput = {"-"};
    const std::vector<std::string>& inputs = o.inputs.empty() ? standardInput : o.inputs;
    std::vector<Job> jobs;
    if (const auto bad = o.suffix.find_first_of(kNotInNames); bad != std::string::npos)
        throw SuffixHolds(o.suffix, o.suffix[bad]);
    if (!o.outputDir.empty()) {
        // Reserved, so that the targets seen stay where they are; a hash of
        // them, since a run may name many thousands of inputs.
        jobs.reserve(inputs.size());
        std::unordered_set<std::string_view> targets(inputs.size());
        const std::string* readsStandardInput = nullptr;
        for (const auto& input : inputs) {
            if (input == "-") throw StandardInputToOutputDir();
            const auto slash = input.find_last_of(kSeparators);
            const std::string base = slash == std::string::npos ? input : input.substr(slash + 1);
            if (base.empty() || base == "." || base == "..")
                throw NamesNoFile(input);
            jobs.push_back(JobOf(input, Join(o.outputDir, Named(base, o.suffix, direction, input))));
            if (!targets.insert(jobs.back().output).second)
                throw SameTarget(jobs.back().output);
            // Read once, it is at its end for the second: that output would
            // be empty, not the data.
            if (jobs.back().standardInput) {
                if (readsStandardInput) throw StandardInputTwice(*readsStandardInput, input);
                readsStandardInput = &input;
            }
        }
        return jobs;
    }
    if (!o.suffix.empty()) throw SuffixNeedsOutputDir();
    if (inputs.size() > 1) throw SeveralInputs();
    jobs.push_back(JobOf(inputs[0], o.output.empty() ? "-" : o.output));
    return jobs;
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
