// The command's run: what it does with a plan, from making the -O
// directory to the progress line around the jobs.
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "descriptors.h"
#include "errors.h"
#include "hardening.h"
#include "plan.h"
#include "progress.h"

namespace tool {
namespace {

using veltrano::Direction;

// Inputs of this size or more get a progress line on a terminal.
constexpr std::uint64_t kProgressThreshold = std::uint64_t{64} << 20;

// Known sizes of the inputs, for the progress line; 0 when none is known.
std::uint64_t TotalSize(const std::vector<Job>& jobs) {
    std::uint64_t total = 0;
    for (const auto& job : jobs) total += KnownSize(job.input, job.standardInput);
    return total;
}

// After a -r run: what the walks skipped, unless quiet, and the count of
// what failed, after each failure was told.
void ReportTrees(const Planned& planned, std::size_t failed, const Options& o) {
    if (!o.quiet)
        for (const auto& line : SkipReport(planned.skipped, o.verbose, o.suffix)) Say(line);
    if (failed == 0) return;
    const auto directories = static_cast<std::size_t>(std::count_if(
        planned.jobs.begin(), planned.jobs.end(), [](const Job& job) { return job.failure && job.directory; }));
    Say(FailedCount(failed - directories, planned.jobs.size() - directories, directories));
}

}  // namespace

int Run(const Options& o, Direction direction) {
    const bool encrypting = direction == Direction::encrypt;
    Planned planned = Plan(o, direction);
    std::vector<Job>& jobs = planned.jobs;
    LookAtOutputs(jobs, o.outputDir);
    // Said before the key is asked for, not after it was typed twice.
    if (encrypting && !jobs.empty() && jobs[0].target.standardOutput && IsTerminal(STDOUT_FILENO)) RefuseTerminal();
    const auto key = KeyFor(o, jobs, direction);
    KeepInMemory(key->data(), key->size);
    // Once, before any job: a directory that cannot be made is one error,
    // not one for every input. A tree's folders are made as -O's is, so an
    // empty one comes back too.
    if (!o.outputDir.empty()) MakeDirectories(o.outputDir);
    for (const auto& directory : planned.directories) MakeDirectories(directory);

    Progress progress;
    std::optional<ProgressLine> line;
    // The inputs' sizes only where a line may be drawn: a look at each
    // input that a quiet run does not need.
    if (!o.quiet && (o.progress || IsTerminal(STDERR_FILENO))) {
        const std::uint64_t total = TotalSize(jobs);
        if (o.progress || total >= kProgressThreshold) line.emplace(progress, total);
    }

    const std::size_t failed = RunJobs(jobs, key->bytes(),
                                       {.direction = direction,
                                        .output = {.force = o.force, .refuseTerminal = encrypting, .sync = !o.noSync},
                                        .threads = o.jobs,
                                        .pairing = !o.onePerThread},
                                       progress);
    line.reset();
    if (o.recursive) ReportTrees(planned, failed, o);
    return failed == 0 ? 0 : kExitFailure;
}

}  // namespace tool
