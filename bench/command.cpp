// The veltrano command's rows, run as a process over the file rows' files:
// one file, one large file for its CPU time, several files with -j, many
// small files, and file counts that leave a tail when threads take two.
#include <sys/stat.h>

#include <optional>

#include "bench.h"

namespace bench {

#ifdef VELTRANO_TOOL
namespace {

// The command over one file, on the cores the run may use or on `cores`
// (0: the default ones); with its CPU seconds per GiB as a counter.
void Tool(benchmark::State& state, int cores, bool large) {
    FileSetup& f = Files();
    std::optional<OnCores> pin;
    if (cores > 0 && !pin.emplace(cores).pinned()) {
        state.SkipWithError("cannot pin to the cores");
        return;
    }
    const std::string& input = large ? f.Large() : f.input;
    const std::string output = large ? input + ".vt" : f.output;
    ProgramLoop(state, {VELTRANO_TOOL, "encrypt", "-q", "-k", f.keyFile, input, "-o", output},
                {output}, large ? f.largeBytes : f.bytes);
}

// Files through one command with -j jobs, on `cores` cores (0: the
// default ones), into outDir: how far several files spread over the cores,
// and how far two files a thread fill one. Names may be relative to
// workDir.
void ToolFiles(benchmark::State& state, const std::vector<std::string>& inputs, std::size_t bytes,
               const std::string& outDir, const std::string& workDir, int jobs, int cores,
               bool onePerThread) {
    FileSetup& f = Files();
    std::optional<OnCores> pin;
    if (cores > 0 && !pin.emplace(cores).pinned()) {
        state.SkipWithError("cannot pin to the cores");
        return;
    }
    mkdir(outDir.c_str(), 0700);
    std::vector<std::string> args = {VELTRANO_TOOL, "encrypt", "-q", "-k", f.keyFile,
                                     "-j", std::to_string(jobs), "-O", outDir};
    if (onePerThread) args.push_back("--one-file-per-thread");
    std::vector<std::string> outputs;
    for (const std::string& input : inputs) {
        args.push_back(input);
        outputs.push_back(outDir + "/" + input.substr(input.rfind('/') + 1));
    }
    ProgramLoop(state, args, outputs, bytes, Start::In(workDir));
}

// The file rows' file cut into `files` equal parts.
void ToolParts(benchmark::State& state, int files, int jobs, int cores, bool onePerThread) {
    const std::vector<std::string>& inputs = Files().Parts(files);
    const std::string dir = inputs[0].substr(0, inputs[0].rfind('/'));
    const std::size_t part = Files().bytes / static_cast<std::size_t>(files);
    ToolFiles(state, inputs, part * static_cast<std::size_t>(files), dir + "/out", "", jobs, cores,
              onePerThread);
}

void ToolSet(benchmark::State& state, const FileSet& set, int jobs, int cores, bool onePerThread) {
    ToolFiles(state, set.names, set.bytes(), set.dir + "-out", set.dir, jobs, cores, onePerThread);
}

}  // namespace

Rows CommandRows() {
    const auto ms = benchmark::kMillisecond;
    Rows rows = {
        {"Tool/file", [](auto& s) { Tool(s, 0, false); }, ms, true},
        {"Tool/file/cores:1", [](auto& s) { Tool(s, 1, false); }, ms, true},
        {"Tool/file/large", [](auto& s) { Tool(s, 0, true); }, ms, true},
        {"Tool/files:4/jobs:1", [](auto& s) { ToolParts(s, 4, 1, 0, false); }, ms, true},
        {"Tool/files:4/jobs:4", [](auto& s) { ToolParts(s, 4, 4, 0, false); }, ms, true},
        {"Tool/files:8/jobs:2/cores:2/one-per-thread", [](auto& s) { ToolParts(s, 8, 2, 2, true); },
         ms, true},
        {"Tool/small-files/jobs:1/cores:1",
         [](auto& s) { ToolSet(s, Files().Small(), 1, 1, false); }, ms, true},
    };
    // One file on two cores, where the pipeline has fewer cores than stages.
    if (AllowedCores() >= 2) rows.push_back({"Tool/file/cores:2", [](auto& s) { Tool(s, 2, false); }, ms, true});
    for (int n : kScalingCores) {
        if (n > AllowedCores()) continue;
        const std::string jobs = std::to_string(n);
        rows.push_back({"Tool/files:" + std::to_string(kScalingFiles) + "/jobs:" + jobs + "/cores:" + jobs,
                        [=](auto& s) { ToolParts(s, kScalingFiles, n, n, false); }, ms, true});
    }
    // One file more than a multiple of -j, paired and one file a thread.
    for (int n : {2, 4}) {
        if (n > AllowedCores()) continue;
        const std::string name = "Tool/files:" + std::to_string(2 * n + 1) + "/jobs:" +
                                 std::to_string(n) + "/cores:" + std::to_string(n);
        for (bool one : {false, true})
            rows.push_back({name + (one ? "/one-per-thread" : ""),
                            [=](auto& s) { ToolParts(s, 2 * n + 1, n, n, one); }, ms, true});
    }
    if (AllowedCores() >= kWideCores) {
        const std::string cores = std::to_string(kWideCores);
        rows.push_back({"Tool/small-files/jobs:" + cores + "/cores:" + cores,
                        [](auto& s) { ToolSet(s, Files().Small(), kWideCores, kWideCores, false); },
                        ms, true});
        const std::string name =
            "Tool/files:" + std::to_string(kWideFiles) + "/jobs:" + cores + "/cores:" + cores;
        for (bool one : {false, true})
            rows.push_back({name + (one ? "/one-per-thread" : ""),
                            [=](auto& s) {
                                ToolSet(s, Files().Wide(), kWideCores, kWideCores, one);
                            },
                            ms, true});
    }
    return rows;
}
#else
Rows CommandRows() { return {}; }
#endif

}  // namespace bench
