// The jobs of one command. veltrano's batch schedules every file it can
// write atomically; what is written in place, or read from standard input,
// has no name to hand over and is carried here, one job after another, by
// the same pump the batch uses. Failures are told in the order of the
// inputs, whichever way each job went.
#include "jobs.h"

#include <unistd.h>

#include <new>
#include <optional>

#include "cleanup.h"
#include "descriptors.h"
#include "errors.h"

namespace tool {
namespace {

// The job's input and output as messages name them.
std::string InputName(const Job& job) { return job.input == "-" ? kStandardInput : job.input; }
std::string OutputName(const Job& job) { return job.target.standardOutput ? kStandardOutput : job.output; }

// Each failure is told once every job before it is over, so that a rerun
// tells them alike however the threads ran. Called from this thread, and
// from the batch's failure callback, which runs one call at a time while
// this thread waits in the batch.
class InOrder {
public:
    explicit InOrder(std::size_t jobs) : over_(jobs, false), errors_(jobs) {}

    // Never throws for want of memory: a message that cannot be said now
    // is said when the next job is over.
    void Over(std::size_t job, std::optional<Error> error) {
        if (error) ++failed_;
        over_[job] = true;
        errors_[job] = std::move(error);
        try {
            for (; told_ < over_.size() && over_[told_]; ++told_)
                if (errors_[told_]) Say(errors_[told_]->what());
        } catch (const std::bad_alloc&) {
        }
    }
    std::size_t failed() const { return failed_; }

private:
    std::vector<bool> over_;
    std::vector<std::optional<Error>> errors_;
    std::size_t told_ = 0;  // the jobs before this one are told
    std::size_t failed_ = 0;
};

// A job from standard input, or into an output written in place, through
// the library's pump.
std::optional<Error> Carry(const Job& job, const veltrano::Key& key, const JobsOptions& options,
                           Progress& progress) {
    const std::string inName = InputName(job), outName = OutputName(job);
    try {
        if (job.standardInput) RequireStandardStream(STDIN_FILENO, inName);
        const Fd in(job.standardInput ? STDIN_FILENO : OpenInput(job.input, inName), !job.standardInput);
        const auto out = Output::Open(job.output, job.target, in.get(), options.output);
        veltrano::Stream stream(key);
        veltrano::transform_stream(in.get(), out->fd(), stream, options.direction,
                                   {.input = inName,
                                    .output = outName,
                                    .progress = &progress.done,
                                    .observer = &TemporaryCleanup()});
        out->Commit();
        return std::nullopt;
    } catch (const Error& e) {
        return e;
    } catch (const veltrano::FileError& e) {
        return FromFileError(inName, outName, e);
    } catch (const std::bad_alloc&) {
        return OutOfMemory();
    }
}

// The jobs into new or regular files, through veltrano's batch.
void HandToBatch(const std::vector<Job>& jobs, const std::vector<std::size_t>& batched, const veltrano::Key& key,
                 const JobsOptions& options, Progress& progress, InOrder& told) {
    std::vector<veltrano::FilePair> pairs;
    pairs.reserve(batched.size());
    for (std::size_t i : batched) pairs.emplace_back(PathOf(jobs[i].input), PathOf(jobs[i].output));
    // The batch tells each failure once all before it in its list are over:
    // those it did not fail are done.
    std::size_t over = 0;
    const auto overUpTo = [&](std::size_t end, const std::optional<Error>& error) {
        for (; over < end; ++over) told.Over(batched[over], error);
    };
    // It must not throw for want of memory either: the batch would stop
    // telling, and the jobs after it could not be told from those done.
    const Error shortOfMemory = OutOfMemory();
    const auto failed = [&](const veltrano::FileFailure& f) {
        overUpTo(f.index, std::nullopt);
        const Job& job = jobs[batched[f.index]];
        std::optional<Error> error = shortOfMemory;
        try {
            error = FromFileError(InputName(job), OutputName(job), f.error);
        } catch (const std::bad_alloc&) {
        }
        told.Over(batched[f.index], std::move(error));
        over = f.index + 1;
    };
    try {
        veltrano::transform_files(pairs, key, options.direction,
                                  {.overwrite = options.output.force, .sync = options.output.sync},
                                  {.threads = options.threads,
                                   .observer = &TemporaryCleanup(),
                                   .progress = &progress.done,
                                   .failed = failed,
                                   .pairing = options.pairing});
    } catch (const veltrano::FilesError&) {
        // Each failure was told as it came.
    } catch (const std::bad_alloc&) {
        // The telling of a failure: what is not told yet ran out of memory.
        overUpTo(batched.size(), OutOfMemory());
    }
    overUpTo(batched.size(), std::nullopt);
}

}  // namespace

void LookAtOutputs(std::vector<Job>& jobs, const std::string& outputDir) {
    std::optional<DirectoryNames> names;
    if (const std::size_t most = veltrano::system::NamesToList(jobs.size()); !outputDir.empty() && most > 0)
        names = NamesIn(outputDir, most);
    for (Job& job : jobs)
        if (!job.failure) job.target = LookAt(job.output, names && !job.nested ? &*names : nullptr);
}

std::size_t RunJobs(const std::vector<Job>& jobs, std::span<const std::byte> keyBytes, const JobsOptions& options,
                    Progress& progress) {
    InOrder told(jobs.size());
    std::optional<veltrano::Key> key;
    try {
        key.emplace(keyBytes);
    } catch (const std::bad_alloc&) {
        for (std::size_t i = 0; i < jobs.size(); ++i)
            told.Over(i, jobs[i].failure ? jobs[i].failure : OutOfMemory());
        return told.failed();
    }
    std::vector<std::size_t> batched;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        if (jobs[i].failure)
            told.Over(i, jobs[i].failure);
        else if (!jobs[i].standardInput && !jobs[i].target.inPlace)
            batched.push_back(i);
        else
            told.Over(i, Carry(jobs[i], *key, options, progress));
    }
    if (!batched.empty()) HandToBatch(jobs, batched, *key, options, progress, told);
    return told.failed();
}

}  // namespace tool
