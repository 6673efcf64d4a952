// Running the jobs of one command: each input into its output.
#ifndef VELTRANO_TOOLS_JOBS_H
#define VELTRANO_TOOLS_JOBS_H

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "output.h"
#include "progress.h"

namespace tool {

struct Job {
    std::string input;   // "-": standard input
    std::string output;  // "-": standard output
    // input names standard input ("-", /dev/stdin, the file open there...):
    // read from descriptor 0 where it stands, never opened anew from byte 0.
    bool standardInput = false;
    // A file of a tree (-r) in a folder under -O's, whose names the run
    // did not read: its output is looked at itself.
    bool nested = false;
    // What the walk of a tree found wrong (a directory it could not read,
    // an output another takes): told in the job's place, never run.
    std::optional<Error> failure;
    bool directory = false;  // the failure is a directory's, not a file's
    Target target;  // what stood at output when the run looked (LookAtOutputs)
};

// Looks at every job's output once, for all that ask after it (output.h's
// Target): with many into one directory (-O), its names are read once
// rather than each target's looked up, as many as the batch reads.
void LookAtOutputs(std::vector<Job>& jobs, const std::string& outputDir);

struct JobsOptions {
    veltrano::Direction direction = veltrano::Direction::encrypt;
    Output::Options output;
    unsigned threads = 0;  // files at once (-j); 0: one for each CPU the command may use
    // false: one file a thread however many there are, instead of two a
    // thread when there are more files than threads: what the benchmark
    // compares the pairs with.
    bool pairing = true;
};

// Sets the key up once and runs every job, reporting each failure through
// Say in the order of the jobs; a failed job leaves nothing of its output
// and the others go on. Every job whose output is a new or a regular file
// goes to veltrano's batch; a job that reads standard input, or writes in
// place (standard output, a device, a pipe), is carried here, through the
// library's pump, before the batch starts. The number that failed.
std::size_t RunJobs(const std::vector<Job>& jobs, std::span<const std::byte> key, const JobsOptions& options,
                    Progress& progress);

}  // namespace tool

#endif
