// What the benchmark's subjects share: the rows' list type, the warm
// buffers, the file rows' scratch files, pinning to cores and running other
// programs. Each subject (engine.cpp, exports.cpp, cpp_api.cpp, files.cpp,
// command.cpp, peers.cpp) gives its rows as one list; main.cpp registers
// them all, and table.cpp sets their figures against targets.tsv.
#ifndef VELTRANO_BENCH_BENCH_H
#define VELTRANO_BENCH_BENCH_H

#include <benchmark/benchmark.h>
#include <sched.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine.h"

namespace bench {

// One row: its name (the only place it is typed in code), its body and how
// Google Benchmark times it.
struct Row {
    std::string name;
    std::function<void(benchmark::State&)> body;
    benchmark::TimeUnit unit = benchmark::kNanosecond;
    bool realTime = false;  // whole files and other programs: wall time
};
using Rows = std::vector<Row>;

Rows EngineRows();
Rows ExportRows();
Rows CppRows();
Rows FileRows();
Rows CommandRows();
Rows PeerRows();
// The peer programs found installed, by their names in targets.tsv
// ("openssl", "age"): the rows of the others are left out.
std::vector<std::string> PeerSources();

// The most cores a run's rows ask for: scripts/bench gives seven.
inline constexpr int kWideCores = 7;

// The core counts of the scaling rows: the command's -j N against
// `xargs -P N` running a peer, eight files on N cores. Counts above the
// cores the run may use are left out.
inline constexpr int kScalingCores[] = {1, 2, 4, kWideCores};
inline constexpr int kScalingFiles = 8;

// The many-file rows: small files at -j 1 and at -j kWideCores beside
// `cp -r`; kWideFiles large files at -j kWideCores against `xargs -P`, one
// more than a multiple of the threads, which leaves a tail when each thread
// takes two; and the same files with one file a thread.
inline constexpr std::size_t kSmallFileBytes = 4096;
inline constexpr int kWideFiles = 2 * kWideCores + 1;

inline constexpr std::size_t kBufferBytes = std::size_t{1} << 20;

std::vector<std::uint8_t> Pattern(std::size_t size, std::uint32_t seed);

// Warm 1 MiB buffers that every in-memory row shares.
struct Buffers {
    std::vector<std::uint8_t> input = Pattern(kBufferBytes, 1);
    std::vector<std::uint8_t> output = std::vector<std::uint8_t>(kBufferBytes, 0);
    std::vector<std::uint8_t> key16 = Pattern(16, 2);
    std::vector<std::uint8_t> key32 = Pattern(32, 3);
    std::vector<std::uint8_t> key1533 = Pattern(1533, 4);
};
Buffers& Shared();

void SetBytes(benchmark::State& state, std::size_t bytesPerIteration);

// Sets the counter cpu_s_per_GiB: CPU seconds over the GiB the row's
// iterations went through.
void SetCpuPerGiB(benchmark::State& state, double cpuSeconds, std::size_t bytesPerIteration);

// The calling thread's CPU time so far, in seconds.
double ThreadCpuSeconds();

std::span<const std::byte> Span(const std::vector<std::uint8_t>& v, std::size_t size);

// A live key stream for the engine rows, cleared at the end of the row.
struct EngineStream {
    veltrano::KeyStream ks{};
    explicit EngineStream(const std::vector<std::uint8_t>& key);
    ~EngineStream();
    EngineStream(const EngineStream&) = delete;
    EngineStream& operator=(const EngineStream&) = delete;
};

// Files of one size in a directory of their own: names relative to it.
struct FileSet {
    std::string dir;
    std::vector<std::string> names;
    std::size_t each = 0;

    std::size_t bytes() const { return each * names.size(); }
    std::vector<std::string> Paths(const std::string& in) const;  // the names under `in`
};

// The file rows' input, written once, and their scratch directory. The
// large file, for the one-file CPU row, and the file sets are written on
// first use and not kept in memory.
struct FileSetup {
    std::string base, dir, input, output, keyFile;
    std::size_t bytes = 0;
    std::vector<std::uint8_t> data;  // the input's bytes, for the one-shot peer
    std::vector<std::uint8_t> out;

    FileSetup();
    ~FileSetup();
    FileSetup(const FileSetup&) = delete;
    FileSetup& operator=(const FileSetup&) = delete;

    // The input cut into `count` equal files, written on first use and kept
    // for the run: each row that takes the same cut shares them.
    const std::vector<std::string>& Parts(int count);
    // One file of VELTRANO_BENCH_LARGE_MIB (default 1024), and its size.
    const std::string& Large();
    std::size_t largeBytes = 0;
    // VELTRANO_BENCH_SMALL_FILES files (default 20000) of kSmallFileBytes.
    const FileSet& Small();
    // kWideFiles files of VELTRANO_BENCH_WIDE_MIB (default 64).
    const FileSet& Wide();
    // What the run wrote of them, for the table's footnote.
    std::string SetsMade() const;

    static void Write(const std::string& path, const std::uint8_t* bytes, std::size_t size);

private:
    FileSet WriteSet(const std::string& name, std::size_t count, std::size_t each) const;

    std::vector<std::vector<std::string>> parts_;
    std::string large_;
    FileSet small_, wide_;
};
FileSetup& Files();
// The file rows' setup when some row made it, else nullptr.
FileSetup* FilesIfMade();
void DeleteFiles();

// Removing an old output is the file system's cost, not the row's.
void Unlink(benchmark::State& state, const std::vector<std::string>& paths);
void FreshOutput(benchmark::State& state);

// The number of cores this process was allowed when it started.
int AllowedCores();

// Rows that name no core count run on the last kDefaultCores of those (or
// on all, when there are fewer): the command's three threads and the rows
// of up to four cores have them to themselves. A row for N cores takes the
// last N, so that the smaller sets lie inside the larger and `taskset`
// chooses them all. Pins the calling thread, and so the threads and
// processes it starts later; returns how many cores that is.
inline constexpr int kDefaultCores = 4;
int PinToDefaultCores();

// The last `count` cores the process was allowed, as "11-14".
std::string CoreList(int count);

// While alive, the calling thread, the threads it starts and any process it
// starts run on the last `count` cores the process was allowed when it
// started. The old mask comes back after.
class OnCores {
public:
    explicit OnCores(int count);
    ~OnCores();
    OnCores(const OnCores&) = delete;
    OnCores& operator=(const OnCores&) = delete;
    bool pinned() const { return pinned_; }

private:
    cpu_set_t old_{};
    bool pinned_ = false;
};

// The path of a program on PATH, or "" when there is none.
std::string FindProgram(const std::string& name);

// How a program is started: its standard input from a file (or inherited
// when empty), its standard error to /dev/null when quiet, and its working
// directory (or this one when empty), so that thousands of names stay short.
struct Start {
    std::string stdinPath;
    bool quiet = false;
    std::string workDir;

    static Start FromFile(std::string path) {
        Start s;
        s.stdinPath = std::move(path);
        return s;
    }
    static Start Quiet() {
        Start s;
        s.quiet = true;
        return s;
    }
    static Start In(std::string dir) {
        Start s;
        s.workDir = std::move(dir);
        return s;
    }
};

// Runs argv[0] (a path) as `start` says and adds its CPU time, user and
// system, its reaped children's included, to cpuSeconds; false when it
// failed.
bool RunProgram(const std::vector<std::string>& argv, double& cpuSeconds, const Start& start = {});

// The body of a row that runs a program over files: removes `outputs`
// (untimed), runs argv, and records the bytes and the CPU seconds per GiB.
void ProgramLoop(benchmark::State& state, const std::vector<std::string>& argv,
                 const std::vector<std::string>& outputs, std::size_t bytes,
                 const Start& start = {});

// The 32-byte key of the peers that take one, as hex, and a zero IV.
std::string PeerKeyHex();
inline constexpr const char* kZeroIvHex = "00000000000000000000000000000000";

}  // namespace bench

#endif
