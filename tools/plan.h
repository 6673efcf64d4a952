// What a command line asks for, and what each input goes to: the jobs, as
// the -O, --suffix and standard-stream rules name their outputs, and the
// source of the key. Apart from main.cpp, which holds the option parser,
// so that a change here does not compile that again.
#ifndef VELTRANO_TOOLS_PLAN_H
#define VELTRANO_TOOLS_PLAN_H

#include <memory>
#include <string>
#include <vector>

#include "jobs.h"
#include "secret_buffer.h"
#include "veltrano.hpp"

namespace tool {

// The command line as parsed.
struct Options {
    std::vector<std::string> inputs;
    std::string output;
    std::string outputDir;
    std::string suffix;
    std::string keyFile;
    std::string keyEnv;
    std::string jobsText;  // main.cpp checks it, for a plain message
    unsigned jobs = 0;
    bool keyTrimNewline = false;
    bool force = false;
    bool noSync = false;
    bool progress = false;
    bool quiet = false;
    bool recursive = false;  // -r: each directory input walked into -O
    bool verbose = false;    // -v: every entry -r skipped named
    bool onePerThread = false;  // a peer for the benchmark, not for users
};

// What a command line goes to: its jobs, and for -r the directories to
// make before any of them (-O's own first, each tree's parents before its
// children) and what the walks left out, in the order of the inputs.
struct Planned {
    std::vector<Job> jobs;
    std::vector<std::string> directories;
    std::vector<veltrano::TreeSkip> skipped;
};

// The jobs of a run, in the order of the inputs (none: standard input), a
// tree's files in the order of its walk; usage errors for what cannot be
// done, before anything is read or written.
Planned Plan(const Options& o, veltrano::Direction direction);

// The key from the source the options name: a key file (read from
// standard input where it names that, unless the data comes from there
// too), the environment, or else the prompt, which asks twice to encrypt.
std::unique_ptr<SecretBuffer> KeyFor(const Options& o, const std::vector<Job>& jobs,
                                     veltrano::Direction direction);

// The whole run: the plan, the key, the -O directory, the progress line
// and the jobs. The exit status; throws Error for what stops it first.
int Run(const Options& o, veltrano::Direction direction);

}  // namespace tool

#endif
