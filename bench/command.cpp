// The veltrano command's rows, run as a process over the file rows' files:
// one file, one large file for its CPU time, and several files with -j.
#include <sys/stat.h>

#include <optional>

#include "bench.h"

namespace bench {

#ifdef VELTRANO_TOOL
namespace {

// The command over one file, on the cores the run may use or on one; with
// its CPU seconds per GiB as a counter.
void Tool(benchmark::State& state, bool oneCore, bool large) {
    FileSetup& f = Files();
    std::optional<OnCores> core;
    if (oneCore && !core.emplace(1).pinned()) {
        state.SkipWithError("cannot pin to one core");
        return;
    }
    const std::string& input = large ? f.Large() : f.input;
    const std::string output = large ? input + ".vt" : f.output;
    ProgramLoop(state, {VELTRANO_TOOL, "encrypt", "-q", "-k", f.keyFile, input, "-o", output},
                {output}, large ? f.largeBytes : f.bytes);
}

// The same bytes as `files` files of equal parts, through one command with
// -j jobs, on `cores` cores (0: those the run may use): how far several
// files spread over the cores, and how far two files a thread fill one.
void ToolFiles(benchmark::State& state, int files, int jobs, int cores, bool onePerThread) {
    FileSetup& f = Files();
    std::optional<OnCores> pin;
    if (cores > 0 && !pin.emplace(cores).pinned()) {
        state.SkipWithError("cannot pin to the cores");
        return;
    }
    const std::vector<std::string>& inputs = f.Parts(files);
    const std::string outDir = inputs[0].substr(0, inputs[0].rfind('/')) + "/out";
    mkdir(outDir.c_str(), 0700);
    std::vector<std::string> args = {VELTRANO_TOOL, "encrypt", "-q", "-k", f.keyFile,
                                     "-j", std::to_string(jobs), "-O", outDir};
    if (onePerThread) args.push_back("--one-file-per-thread");
    std::vector<std::string> outputs;
    for (const std::string& input : inputs) {
        args.push_back(input);
        outputs.push_back(outDir + input.substr(input.rfind('/')));
    }
    ProgramLoop(state, args, outputs, f.bytes / static_cast<std::size_t>(files) * static_cast<std::size_t>(files));
}

}  // namespace

Rows CommandRows() {
    const auto ms = benchmark::kMillisecond;
    Rows rows = {
        {"Tool/file", [](auto& s) { Tool(s, false, false); }, ms, true},
        {"Tool/file/cores:1", [](auto& s) { Tool(s, true, false); }, ms, true},
        {"Tool/file/large", [](auto& s) { Tool(s, false, true); }, ms, true},
        {"Tool/files:4/jobs:1", [](auto& s) { ToolFiles(s, 4, 1, 0, false); }, ms, true},
        {"Tool/files:4/jobs:4", [](auto& s) { ToolFiles(s, 4, 4, 0, false); }, ms, true},
        {"Tool/files:8/jobs:2/cores:2/one-per-thread", [](auto& s) { ToolFiles(s, 8, 2, 2, true); },
         ms, true},
    };
    for (int n : kScalingCores) {
        if (n > AllowedCores()) continue;
        const std::string jobs = std::to_string(n);
        rows.push_back({"Tool/files:" + std::to_string(kScalingFiles) + "/jobs:" + jobs + "/cores:" + jobs,
                        [=](auto& s) { ToolFiles(s, kScalingFiles, n, n, false); }, ms, true});
    }
    return rows;
}
#else
Rows CommandRows() { return {}; }
#endif

}  // namespace bench
