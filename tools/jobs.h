// Running the jobs of one command: each input into its output, several at
// once on worker threads.
#ifndef VELTRANO_TOOLS_JOBS_H
#define VELTRANO_TOOLS_JOBS_H

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "output.h"
#include "progress.h"

namespace tool {

struct Job {
    std::string input;   // "-": standard input
    std::string output;  // "-": standard output
};

struct JobsOptions {
    std::span<const std::byte> key;
    veltrano::Direction direction = veltrano::Direction::encrypt;
    Output::Options output;
    unsigned workers = 1;
    // Each file through a pipeline of its own, one a worker, however many
    // there are, instead of veltrano's batch helpers, which pair files when
    // there are more than workers: what the benchmark compares them with.
    bool onePerWorker = false;
};

// Runs every job, reporting each failure through Say in the order of the
// jobs; a failed job leaves nothing of its output and the others go on.
// Several jobs from one regular file into another go through veltrano's
// batch helpers; anything read or written in place (standard input and
// output, a pipe, a device) and a lone job go through the command's own
// pipeline. Fewer workers than asked for run when no more threads can be
// had. False when any failed.
bool RunJobs(const std::vector<Job>& jobs, const JobsOptions& options, Progress& progress);

}  // namespace tool

#endif
