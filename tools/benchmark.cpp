// Throughput of the veltrano command against the one-shot call in memory,
// and of several files at once. Run by hand, not by the test suite:
//
//   veltrano_benchmark [DIR [MiB [FILES]]]
//
// DIR (default: the current directory) holds the scratch files; MiB (default
// 256) is the single file's size; FILES (default 4) files of MiB/4 each run
// with -j 1 and -j FILES.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "veltrano.h"

// Handed to posix_spawn so that the tool runs with this process's own environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock never steps back, so a change of the system time cannot distort a measurement.
double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// A 32-bit xorshift generator with a fixed seed, of which each step gives its low byte: the data
// is the same in every run. The seed must not be zero, since the shifts and xors would then yield
// zero forever.
std::vector<char> Pattern(std::size_t size) {
    std::vector<char> data(size);
    std::uint32_t x = 2463534242u;
    for (auto& c : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return data;
}

void Write(const std::string& path, const std::vector<char>& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Outputs are removed before each run: freeing an old file's blocks is the
// file system's cost, not the command's.
double RunTool(std::vector<std::string> args, const std::vector<std::string>& outputs) {
    // A failed unlink is ignored, as before the first run there may be nothing to remove.
    for (const auto& path : outputs) ::unlink(path.c_str());
    args.insert(args.begin(), VELTRANO_TOOL);
    // The pointers lead into the strings of args, so args must not change from here until the
    // spawn. The list ends with the null that posix_spawn expects.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The time spans the spawn, the work and the exit, so the tool's figures include starting a
    // process.
    const auto start = Clock::now();
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) std::exit(1);
    int status = 0;
    waitpid(pid, &status, 0);
    const double seconds = Seconds(start);
    // A run that failed or was killed by a signal ends the benchmark, so its short time never
    // counts as the best.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "the tool failed\n");
        std::exit(1);
    }
    return seconds;
}

// The fastest of three runs, as other load on the machine can only add time. The start value lies
// far above any real run.
template <class F>
double Best(F run) {
    double best = 1e9;
    for (int i = 0; i < 3; ++i) best = std::min(best, run());
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : ".";
    const std::size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 256;
    const int files = argc > 3 ? std::atoi(argv[3]) : 4;
    const std::size_t size = mib << 20;
    const std::string key = "benchmark key";
    const std::string keyPath = dir + "/bench.key";
    Write(keyPath, std::vector<char>(key.begin(), key.end()));

    const std::vector<char> data = Pattern(size);
    // Allocated and zeroed before the clock starts, so the one-shot figure holds no cost of first
    // touching these pages.
    std::vector<char> out(size);
    const double oneShot = Best([&] {
        const auto start = Clock::now();
        Veltrano_Encryption(data.data(), out.data(), key.data(), static_cast<std::int32_t>(size),
                            static_cast<std::int32_t>(key.size()));
        return Seconds(start);
    });
    const std::string in = dir + "/bench.in";
    Write(in, data);
    const std::string outPath = dir + "/bench.out";
    const double tool = Best([&] { return RunTool({"encrypt", "-q", "-k", keyPath, in, "-o", outPath}, {outPath}); });
    std::printf("one-shot in memory: %8.1f MiB/s\n", static_cast<double>(mib) / oneShot);
    std::printf("veltrano on a file: %8.1f MiB/s  (%.2fx)\n", static_cast<double>(mib) / tool,
                oneShot / tool);

    const std::string outDir = dir + "/bench.outdir";
    ::mkdir(outDir.c_str(), 0777);
    std::vector<std::string> inputs, outputs;
    // The files share the single file's size: 256 MiB over 4 files makes 64 MiB each. The rates
    // below can therefore divide the full mib by the time.
    const std::vector<char> part(data.begin(), data.begin() + static_cast<long>(size / files));
    for (int i = 0; i < files; ++i) {
        inputs.push_back(dir + "/bench." + std::to_string(i));
        outputs.push_back(outDir + "/bench." + std::to_string(i));
        Write(inputs.back(), part);
    }
    const auto many = [&](int jobs) {
        std::vector<std::string> a = {"encrypt", "-q", "-k", keyPath, "-j", std::to_string(jobs),
                                      "-O", outDir};
        a.insert(a.end(), inputs.begin(), inputs.end());
        // RunTool takes its arguments by value and puts the tool's path in its own copy, so a
        // stays right for all three runs.
        return Best([&] { return RunTool(a, outputs); });
    };
    const double serial = many(1);
    const double parallel = many(files);
    std::printf("%d files, -j 1:     %8.1f MiB/s\n", files, static_cast<double>(mib) / serial);
    // The factor is the serial time over the parallel one: 8 s against 2 s prints 4.00x.
    std::printf("%d files, -j %d:     %8.1f MiB/s  (%.2fx)\n", files, files,
                static_cast<double>(mib) / parallel, serial / parallel);
    return 0;
}
