// Throughput and latency of the engine, the exports, the C++ interface and
// the command, beside the peers a user would otherwise pick: OpenSSL's RC4
// and ChaCha20, and memcpy as the ceiling. At the end it prints one table,
// each figure with its ratio to its peer or its limit.
//
//   veltrano_bench [benchmark flags]
//
// Environment:
//   VELTRANO_BENCH_FILE_MIB  size of the file the file rows use (default 256)
//   VELTRANO_BENCH_DIR       where that file goes (default /dev/shm, so that it
//                            stays in the page cache; else TMPDIR or /tmp)
//   VELTRANO_BENCH_FIGURES   a file of figures measured by other programs, one
//                            "name value unit" a line (unit MB/s, us, KiB or
//                            s/GiB); the table's rows may name them
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine.h"
#include "veltrano.h"
#include "veltrano.hpp"

extern char** environ;

namespace {

constexpr std::size_t kBufferBytes = std::size_t{1} << 20;
constexpr std::int32_t kRunBytes = 4095;  // a file's longest last block
constexpr std::int32_t kSlotCallBytes = 61;
constexpr int kSlot = 7;

std::vector<std::uint8_t> Pattern(std::size_t size, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        b = static_cast<std::uint8_t>(seed);
    }
    return bytes;
}

// Warm 1 MiB buffers that every in-memory row shares.
struct Buffers {
    std::vector<std::uint8_t> input = Pattern(kBufferBytes, 1);
    std::vector<std::uint8_t> output = std::vector<std::uint8_t>(kBufferBytes, 0);
    std::vector<std::uint8_t> key16 = Pattern(16, 2);
    std::vector<std::uint8_t> key32 = Pattern(32, 3);
    std::vector<std::uint8_t> key1533 = Pattern(1533, 4);
};
Buffers& Shared() {
    static Buffers buffers;
    return buffers;
}

void SetBytes(benchmark::State& state, std::size_t bytesPerIteration) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(bytesPerIteration));
}

// --- The engine -------------------------------------------------------------

// A live key stream for the engine rows, cleared at the end of the row.
struct EngineStream {
    veltrano::KeyStream ks{};
    explicit EngineStream(const std::vector<std::uint8_t>& key) {
        if (veltrano::InitKeyStream(ks, key.data(), static_cast<std::int32_t>(key.size())) !=
            veltrano::kInitOk)
            std::abort();
    }
    ~EngineStream() { veltrano::ClearKeyStream(ks); }
};

void TransformWords(benchmark::State& state, veltrano::Direction direction) {
    Buffers& b = Shared();
    EngineStream s(b.key16);
    for (auto _ : state) {
        veltrano::TransformWords(s.ks, b.input.data(), b.output.data(),
                                 static_cast<std::int32_t>(kBufferBytes / 4), direction);
        benchmark::ClobberMemory();
    }
    SetBytes(state, kBufferBytes);
}

// Two streams under different keys through TransformWordPair, 1 MiB each:
// the bytes of both count. The four buffers start a quarter page apart, so
// that no stream's loads meet another's stores at the same offset in a page
// (4K aliasing), unless spread is false: then they all start page-aligned.
void TransformWordPair(benchmark::State& state, veltrano::Direction direction, bool spread) {
    Buffers& b = Shared();
    constexpr std::size_t kPage = 4096, kStride = kBufferBytes + kPage;
    std::vector<std::uint8_t> arena(4 * kStride + 2 * kPage);
    std::uint8_t* base = arena.data() + (kPage - reinterpret_cast<std::uintptr_t>(arena.data()) % kPage);
    std::array<std::uint8_t*, 4> at{};
    for (std::size_t i = 0; i < at.size(); ++i) at[i] = base + i * kStride + (spread ? i * kPage / 4 : 0);
    std::memcpy(at[0], b.input.data(), kBufferBytes);
    std::memcpy(at[2], b.input.data(), kBufferBytes);
    EngineStream s1(b.key16), s2(b.key32);
    constexpr auto kWords = static_cast<std::int32_t>(kBufferBytes / 4);
    for (auto _ : state) {
        veltrano::TransformWordPair({&s1.ks, at[0], at[1], kWords, direction},
                                    {&s2.ks, at[2], at[3], kWords, direction});
        benchmark::ClobberMemory();
    }
    SetBytes(state, 2 * kBufferBytes);
}

// Runs of 4095 bytes, each from the given phase: a short call before each
// run brings the stream back to it. Only the runs' bytes are counted.
void TransformBytes(benchmark::State& state, veltrano::Direction direction, int phase) {
    Buffers& b = Shared();
    EngineStream s(b.key16);
    constexpr std::size_t kRuns = kBufferBytes / (kRunBytes + 1) - 1;
    for (auto _ : state) {
        const std::uint8_t* in = b.input.data();
        std::uint8_t* out = b.output.data();
        for (std::size_t run = 0; run < kRuns; ++run) {
            const auto gap = static_cast<std::int32_t>(
                (static_cast<std::uint32_t>(phase) - veltrano::Phase(s.ks)) & 3u);
            veltrano::TransformBytes(s.ks, in, out, gap, direction);
            in += gap;
            out += gap;
            veltrano::TransformBytes(s.ks, in, out, kRunBytes, direction);
            in += kRunBytes;
            out += kRunBytes;
        }
        benchmark::ClobberMemory();
    }
    SetBytes(state, kRuns * kRunBytes);
}

void InitKeyStream(benchmark::State& state, const std::vector<std::uint8_t>* key) {
    for (auto _ : state) {
        veltrano::KeyStream ks{};
        benchmark::DoNotOptimize(
            veltrano::InitKeyStream(ks, key->data(), static_cast<std::int32_t>(key->size())));
        veltrano::ClearKeyStream(ks);
    }
}

// --- The exports -------------------------------------------------------------

void SlotStream(benchmark::State& state, std::int32_t callBytes) {
    Buffers& b = Shared();
    if (Veltrano_CreateKeyStream(b.key16.data(), 16, kSlot) != 0) std::abort();
    for (auto _ : state) {
        const std::uint8_t* in = b.input.data();
        std::uint8_t* out = b.output.data();
        for (std::size_t left = kBufferBytes; left > 0;) {
            const auto n = static_cast<std::int32_t>(std::min<std::size_t>(left, callBytes));
            Veltrano_EncryptionS(in, out, n, kSlot);
            in += n;
            out += n;
            left -= static_cast<std::size_t>(n);
        }
        benchmark::ClobberMemory();
    }
    Veltrano_ReleaseKeyStream(kSlot);
    SetBytes(state, kBufferBytes);
}

void OneShot(benchmark::State& state, std::int32_t bytes) {
    Buffers& b = Shared();
    for (auto _ : state) {
        Veltrano_Encryption(b.input.data(), b.output.data(), b.key16.data(), bytes, 16);
        benchmark::ClobberMemory();
    }
    SetBytes(state, static_cast<std::size_t>(bytes));
}

// --- The C++ interface -------------------------------------------------------

std::span<const std::byte> Span(const std::vector<std::uint8_t>& v, std::size_t size) {
    return std::as_bytes(std::span(v.data(), size));
}

// A one-shot call under a prepared key: its tables copied, used and wiped.
void KeyOneShot(benchmark::State& state, std::size_t bytes) {
    Buffers& b = Shared();
    const veltrano::Key key(Span(b.key16, 16));
    for (auto _ : state) benchmark::DoNotOptimize(veltrano::encrypt(key, Span(b.input, bytes)));
    SetBytes(state, bytes);
}

// A stream from a prepared key, used once: its allocation and wipe included.
void KeyToStream(benchmark::State& state, std::size_t bytes) {
    Buffers& b = Shared();
    const veltrano::Key key(Span(b.key16, 16));
    const auto out = std::as_writable_bytes(std::span(b.output.data(), bytes));
    for (auto _ : state) {
        veltrano::Stream stream(key);
        stream.encrypt(Span(b.input, bytes), out);
        benchmark::ClobberMemory();
    }
    SetBytes(state, bytes);
}

// The C++ one-shot call from key bytes, as a binding would make it.
void CppOneShot(benchmark::State& state) {
    Buffers& b = Shared();
    for (auto _ : state)
        benchmark::DoNotOptimize(veltrano::encrypt(Span(b.key16, 16), Span(b.input, kBufferBytes)));
    SetBytes(state, kBufferBytes);
}

// --- Files -----------------------------------------------------------------

// The file rows' input, written once, and their scratch directory.
struct FileSetup {
    std::string base, dir, input, output, keyFile;
    std::size_t bytes = 0;
    std::vector<std::uint8_t> data;  // the input's bytes, for the one-shot peer
    std::vector<std::uint8_t> out;

    FileSetup() {
        const char* mib = std::getenv("VELTRANO_BENCH_FILE_MIB");
        bytes = (mib != nullptr ? std::strtoul(mib, nullptr, 10) : 256) << 20;
        base = "/dev/shm";
        if (const char* d = std::getenv("VELTRANO_BENCH_DIR")) {
            base = d;
        } else if (access(base.c_str(), W_OK) != 0) {
            const char* tmp = std::getenv("TMPDIR");
            base = tmp != nullptr ? tmp : "/tmp";
        }
        std::string pattern = base + "/veltrano-bench-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        dir = pattern;
        input = dir + "/input";
        output = dir + "/output";
        keyFile = dir + "/key";
        data = Pattern(bytes, 5);
        out.assign(bytes, 0);
        Write(input, data.data(), data.size());
        Write(keyFile, Shared().key16.data(), 16);
    }
    ~FileSetup() {
        unlink(input.c_str());
        unlink(output.c_str());
        unlink(keyFile.c_str());
        rmdir(dir.c_str());
    }

    static void Write(const std::string& path, const std::uint8_t* bytes, std::size_t size) {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr || std::fwrite(bytes, 1, size, f) != size || std::fclose(f) != 0)
            std::abort();
    }
};
FileSetup* g_files = nullptr;
FileSetup& Files() {
    if (g_files == nullptr) g_files = new FileSetup;
    return *g_files;
}

// Removing the old output is the file system's cost, not the row's.
void FreshOutput(benchmark::State& state) {
    state.PauseTiming();
    unlink(Files().output.c_str());
    state.ResumeTiming();
}

void FileEncryption(benchmark::State& state) {
    FileSetup& f = Files();
    for (auto _ : state) {
        FreshOutput(state);
        if (Veltrano_FileEncryption(f.input.c_str(), f.output.c_str(), Shared().key16.data(),
                                    16) != 0)
            state.SkipWithError("Veltrano_FileEncryption failed");
    }
    SetBytes(state, f.bytes);
}

void OneShotFile(benchmark::State& state) {
    FileSetup& f = Files();
    for (auto _ : state) {
        Veltrano_Encryption(f.data.data(), f.out.data(), Shared().key16.data(),
                            static_cast<std::int32_t>(f.bytes), 16);
        benchmark::ClobberMemory();
    }
    SetBytes(state, f.bytes);
}

// The same reads and writes as the file driver, without the transform: with
// the transform's own time it gives the limit of a serial read, transform,
// write loop.
void FileCopy(benchmark::State& state) {
    FileSetup& f = Files();
    std::vector<char> inBuffer(std::size_t{1} << 20), outBuffer(std::size_t{1} << 20);
    std::uint8_t block[4096];
    for (auto _ : state) {
        FreshOutput(state);
        std::FILE* in = std::fopen(f.input.c_str(), "rb");
        std::FILE* out = std::fopen(f.output.c_str(), "wb");
        if (in == nullptr || out == nullptr) std::abort();
        std::setvbuf(in, inBuffer.data(), _IOFBF, inBuffer.size());
        std::setvbuf(out, outBuffer.data(), _IOFBF, outBuffer.size());
        for (;;) {
            const std::size_t n = std::fread(block, 1, sizeof block, in);
            if (n == 0) break;
            std::fwrite(block, 1, n, out);
        }
        std::fclose(in);
        std::fclose(out);
    }
    SetBytes(state, f.bytes);
}

// While alive, the calling thread, the threads it starts and any process it
// starts run on the last `count` cores it was allowed. The old mask comes
// back after.
class OnCores {
public:
    explicit OnCores(int count) {
        if (sched_getaffinity(0, sizeof old_, &old_) != 0) return;
        cpu_set_t some;
        CPU_ZERO(&some);
        int left = count;
        for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && left > 0; --cpu) {
            if (CPU_ISSET(cpu, &old_)) {
                CPU_SET(cpu, &some);
                --left;
            }
        }
        pinned_ = left == 0 && sched_setaffinity(0, sizeof some, &some) == 0;
    }
    ~OnCores() {
        if (pinned_) sched_setaffinity(0, sizeof old_, &old_);
    }
    OnCores(const OnCores&) = delete;
    OnCores& operator=(const OnCores&) = delete;
    bool pinned() const { return pinned_; }

private:
    cpu_set_t old_{};
    bool pinned_ = false;
};

// A plain serial loop: read a piece, transform it in place, write it, on
// one core. The command pinned to that core is measured against it.
void SerialLoop(benchmark::State& state) {
    FileSetup& f = Files();
    const OnCores core(1);
    if (!core.pinned()) {
        state.SkipWithError("cannot pin to one core");
        return;
    }
    constexpr std::size_t kPiece = std::size_t{1} << 18;
    std::vector<std::uint8_t> piece(kPiece);
    for (auto _ : state) {
        FreshOutput(state);
        EngineStream s(Shared().key16);
        const int in = open(f.input.c_str(), O_RDONLY);
        const int out = open(f.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0) std::abort();
        for (;;) {
            const ssize_t n = read(in, piece.data(), kPiece);
            if (n < 0) std::abort();
            if (n == 0) break;
            veltrano::Transform(s.ks, piece.data(), piece.data(), static_cast<std::size_t>(n),
                                veltrano::kEncrypt);
            if (write(out, piece.data(), static_cast<std::size_t>(n)) != n) std::abort();
        }
        close(in);
        if (close(out) != 0) std::abort();
    }
    SetBytes(state, f.bytes);
}

// The file's bytes as eight files, on two cores: through encrypt_files with
// two threads, or through encrypt_file one after another.
constexpr int kBatchFiles = 8;

void CppFiles(benchmark::State& state, unsigned threads) {
    FileSetup& f = Files();
    const OnCores cores(2);
    if (!cores.pinned()) {
        state.SkipWithError("cannot pin to two cores");
        return;
    }
    std::vector<veltrano::FilePair> pairs;
    const std::size_t part = f.bytes / kBatchFiles;
    for (int i = 0; i < kBatchFiles; ++i) {
        const std::string name = f.dir + "/batch" + std::to_string(i);
        FileSetup::Write(name, f.data.data() + i * part, part);
        pairs.emplace_back(name, name + ".out");
    }
    const auto key = Span(Shared().key16, 16);
    for (auto _ : state) {
        state.PauseTiming();
        for (const auto& p : pairs) unlink(p.second.c_str());
        state.ResumeTiming();
        if (threads > 0) {
            veltrano::encrypt_files(pairs, key, {}, threads);
        } else {
            for (const auto& p : pairs) veltrano::encrypt_file(p.first, p.second, key);
        }
    }
    SetBytes(state, part * kBatchFiles);
    for (const auto& p : pairs) {
        unlink(p.first.c_str());
        unlink(p.second.c_str());
    }
}

#ifdef VELTRANO_TOOL
// Runs the command once over args and adds its CPU time (user and system) to
// cpuSeconds; false when it failed.
bool RunTool(std::vector<std::string> args, double& cpuSeconds) {
    args.insert(args.begin(), VELTRANO_TOOL);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    int status = 0;
    rusage usage{};
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0 ||
        wait4(pid, &status, 0, &usage) != pid)
        return false;
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    cpuSeconds += seconds(usage.ru_utime) + seconds(usage.ru_stime);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The command over the file, on the cores the run may use or on one; with
// its CPU seconds per GiB as a counter.
void Tool(benchmark::State& state, bool oneCore) {
    FileSetup& f = Files();
    std::optional<OnCores> core;
    if (oneCore && !core.emplace(1).pinned()) {
        state.SkipWithError("cannot pin to one core");
        return;
    }
    double cpuSeconds = 0;
    for (auto _ : state) {
        FreshOutput(state);
        if (!RunTool({"encrypt", "-q", "-k", f.keyFile, f.input, "-o", f.output}, cpuSeconds)) {
            state.SkipWithError("the veltrano command failed");
            break;
        }
    }
    SetBytes(state, f.bytes);
    const double gib = static_cast<double>(state.iterations()) * static_cast<double>(f.bytes) /
                       static_cast<double>(std::size_t{1} << 30);
    if (gib > 0) state.counters["cpu_s_per_GiB"] = cpuSeconds / gib;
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
    const std::string outDir = f.dir + "/outputs";
    mkdir(outDir.c_str(), 0700);
    std::vector<std::string> args = {"encrypt", "-q", "-k", f.keyFile, "-j", std::to_string(jobs),
                                     "-O", outDir};
    if (onePerThread) args.push_back("--one-file-per-thread");
    std::vector<std::string> inputs, outputs;
    const std::size_t part = f.bytes / static_cast<std::size_t>(files);
    for (int i = 0; i < files; ++i) {
        const std::string name = "part" + std::to_string(i);
        inputs.push_back(f.dir + "/" + name);
        FileSetup::Write(inputs.back(), f.data.data() + static_cast<std::size_t>(i) * part, part);
        args.push_back(inputs.back());
        outputs.push_back(outDir + "/" + name);
    }
    for (auto _ : state) {
        state.PauseTiming();
        for (const auto& path : outputs) unlink(path.c_str());
        state.ResumeTiming();
        double cpuSeconds = 0;
        if (!RunTool(args, cpuSeconds)) {
            state.SkipWithError("the veltrano command failed");
            break;
        }
    }
    SetBytes(state, part * static_cast<std::size_t>(files));
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        unlink(outputs[i].c_str());
        unlink(inputs[i].c_str());
    }
    rmdir(outDir.c_str());
}
#endif

// --- Peers -------------------------------------------------------------------

// RC4 lives in OpenSSL 3's legacy provider; loading it by hand means the
// default provider must be loaded by hand too.
const EVP_CIPHER* Cipher(const char* name) {
    static const bool loaded = OSSL_PROVIDER_load(nullptr, "legacy") != nullptr &&
                               OSSL_PROVIDER_load(nullptr, "default") != nullptr;
    return loaded ? EVP_CIPHER_fetch(nullptr, name, nullptr) : nullptr;
}

const std::uint8_t kIv[16] = {};

bool Init(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher) {
    const bool rc4 = EVP_CIPHER_get_key_length(cipher) == 16;
    const auto& key = rc4 ? Shared().key16 : Shared().key32;
    return EVP_EncryptInit_ex2(ctx, cipher, key.data(), rc4 ? nullptr : kIv, nullptr) == 1;
}

void PeerStream(benchmark::State& state, const char* name) {
    Buffers& b = Shared();
    const EVP_CIPHER* cipher = Cipher(name);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (cipher == nullptr || ctx == nullptr || !Init(ctx, cipher)) {
        state.SkipWithError("cipher not available");
        EVP_CIPHER_CTX_free(ctx);
        return;
    }
    for (auto _ : state) {
        int n = 0;
        EVP_EncryptUpdate(ctx, b.output.data(), &n, b.input.data(),
                          static_cast<int>(kBufferBytes));
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
    SetBytes(state, kBufferBytes);
}

// A fresh context, key setup and 64 bytes: a one-shot call's peer.
void PeerOneShot64(benchmark::State& state, const char* name) {
    Buffers& b = Shared();
    const EVP_CIPHER* cipher = Cipher(name);
    if (cipher == nullptr) {
        state.SkipWithError("cipher not available");
        return;
    }
    for (auto _ : state) {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int n = 0;
        if (ctx == nullptr || !Init(ctx, cipher) ||
            EVP_EncryptUpdate(ctx, b.output.data(), &n, b.input.data(), 64) != 1)
            state.SkipWithError("cipher failed");
        EVP_CIPHER_CTX_free(ctx);
        benchmark::ClobberMemory();
    }
    SetBytes(state, 64);
}

void Memcpy(benchmark::State& state) {
    Buffers& b = Shared();
    for (auto _ : state) {
        std::memcpy(b.output.data(), b.input.data(), kBufferBytes);
        benchmark::ClobberMemory();
    }
    SetBytes(state, kBufferBytes);
}

// --- The table -----------------------------------------------------------------

// What a figure measures, in which unit, and which way is better.
enum Measure { kThroughput, kTime, kMemory, kCpuPerGiB, kMeasures };
struct Unit {
    const char* name;
    const char* format;
    bool higherIsBetter;
};
constexpr Unit kUnits[kMeasures] = {
    {"MB/s", "%.0f MB/s", true},
    {"us", "%.2f us", false},
    {"KiB", "%.0f KiB", false},
    {"s/GiB", "%.2f s/GiB", false},
};

// Each figure by name, in every measure it has (0 where it has none).
using Figure = std::array<double, kMeasures>;
using Figures = std::map<std::string, Figure>;

// Keeps every run's figures (the median, when runs are repeated) while the
// console reporter prints them as usual.
class TableReporter : public benchmark::ConsoleReporter {
public:
    Figures figures;

    TableReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            if (run.run_type == Run::RT_Iteration && run.repetitions > 1) continue;
            Figure f{};
            const auto counter = [&](const char* name) {
                const auto it = run.counters.find(name);
                return it != run.counters.end() ? it->second.value : 0.0;
            };
            f[kThroughput] = counter("bytes_per_second") / 1e6;
            f[kTime] = run.GetAdjustedRealTime() *
                       (1e6 / benchmark::GetTimeUnitMultiplier(run.time_unit));
            f[kCpuPerGiB] = counter("cpu_s_per_GiB");
            figures[run.run_name.function_name] = f;
        }
    }
};

// Figures that other programs measured: "name value unit" lines.
void ReadFigures(const char* path, Figures& figures) {
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
        std::istringstream fields(line);
        std::string name, unit;
        double value = 0;
        if (!(fields >> name >> value >> unit)) continue;
        for (int m = 0; m < kMeasures; ++m)
            if (unit == kUnits[m].name) figures[name][static_cast<std::size_t>(m)] = value;
    }
}

// A figure made from two throughputs: the rate of doing both in turn.
struct Serial {
    const char* name;
    const char* first;
    const char* second;
};
constexpr Serial kSerials[] = {
    {"FileCopy/file+TransformWords", "FileCopy/file", "TransformWords/encrypt"},
};

// One table row: a figure in one measure, its peer and the least ratio to it,
// or the most the figure itself may be (0: no such target).
struct Row {
    const char* name;
    Measure measure;
    const char* peer;  // nullptr: none
    double leastRatio;
    double most;
    const char* note;
};
constexpr Row kRows[] = {
    {"TransformWords/encrypt", kThroughput, "RC4/stream", 1.3, 0, "1 MiB, warm"},
    {"TransformWords/decrypt", kThroughput, "RC4/stream", 1.3, 0, "1 MiB, warm"},
    {"TransformWords/encrypt", kThroughput, "ChaCha20/stream", 0, 0, ""},
    {"TransformWordPair/encrypt", kThroughput, "TransformWords/encrypt", 1.5, 0,
     "two streams on one core, buffers a quarter page apart"},
    {"TransformWordPair/decrypt", kThroughput, "TransformWords/decrypt", 1.5, 0, ""},
    {"TransformWordPair/encrypt/aliased", kThroughput, "TransformWords/encrypt", 0, 0,
     "the same, buffers page-aligned"},
    {"TransformBytes/encrypt/phase:0", kThroughput, "TransformWords/encrypt", 0.8, 0,
     "4095-byte runs"},
    {"TransformBytes/encrypt/phase:1", kThroughput, "TransformWords/encrypt", 0.8, 0, ""},
    {"TransformBytes/encrypt/phase:2", kThroughput, "TransformWords/encrypt", 0.8, 0, ""},
    {"TransformBytes/encrypt/phase:3", kThroughput, "TransformWords/encrypt", 0.8, 0, ""},
    {"TransformBytes/decrypt/phase:0", kThroughput, "TransformWords/decrypt", 0.8, 0, ""},
    {"TransformBytes/decrypt/phase:1", kThroughput, "TransformWords/decrypt", 0.8, 0, ""},
    {"TransformBytes/decrypt/phase:2", kThroughput, "TransformWords/decrypt", 0.8, 0, ""},
    {"TransformBytes/decrypt/phase:3", kThroughput, "TransformWords/decrypt", 0.8, 0, ""},
    {"SlotStream/calls:61", kThroughput, "SlotStream/calls:1048576", 0.85, 0, "vs one 1 MiB call"},
    {"InitKeyStream/key:16", kTime, "RC4/init+64", 0, 30, ""},
    {"InitKeyStream/key:1533", kTime, "RC4/init+64", 0, 0, ""},
    {"OneShot/64", kTime, "RC4/init+64", 0, 0, "key setup and 64 bytes"},
    {"OneShot/64", kTime, "ChaCha20/init+64", 0, 0, ""},
    {"Key/encrypt/64", kTime, "OneShot/64", 100, 0, "C++ one-shot under a prepared key"},
    {"Key/stream/1024", kTime, "OneShot/1024", 25, 0, "C++ stream from a prepared key, made and wiped"},
    {"Cpp/encrypt/1048576", kThroughput, "TransformWords/encrypt", 0, 0,
     "C++ one-shot from key bytes"},
    {"FileEncryption/file", kThroughput, "OneShot/file", 0.55, 0, "page cache, vs in memory"},
    {"FileEncryption/file", kThroughput, "FileCopy/file+TransformWords", 0.9, 0,
     "vs serial read, transform, write"},
    {"Tool/file", kThroughput, "OneShot/file", 0.9, 0, "the veltrano command"},
    {"Tool/file", kCpuPerGiB, nullptr, 0, 1.5, "the command's CPU time, user and system"},
    {"Tool/file/cores:1", kThroughput, "SerialLoop/file/cores:1", 0.9, 0,
     "the command on one core, vs a plain loop there"},
    {"Tool/files:4/jobs:4", kThroughput, "Tool/files:4/jobs:1", 0, 0, "four files, -j 4 vs -j 1"},
    {"CppFiles/files:8/threads:2", kThroughput, "CppFiles/files:8/serial", 0, 0,
     "veltrano::encrypt_files on two cores, vs encrypt_file one after another there"},
    // The target, 1.35x the command before it paired files, is met against
    // that command (see the README); this peer has the same huge-page ring.
    {"Tool/files:8/jobs:2/cores:2", kThroughput, "Tool/files:8/jobs:2/cores:2/one-per-thread", 0, 0,
     "eight files, -j 2 on two cores: two files a thread vs one"},
    {"RC4/stream", kThroughput, "memcpy", 0, 0, "peers, vs the ceiling"},
    {"ChaCha20/stream", kThroughput, "memcpy", 0, 0, ""},
    {"TransformWords/encrypt", kThroughput, "memcpy", 0, 0, ""},
    // From scripts/bench: other programs' figures.
    {"FileEncryption/peak/large", kMemory, "FileEncryption/peak/1MiB", 0.9, 0,
     "max resident set of the process, large file vs 1 MiB"},
    {"win32/TransformWords/encrypt/1MiB", kThroughput, "x86-64/TransformWords/encrypt/1MiB", 0.9,
     0, "32-bit DLL build under Wine, self-timed"},
    {"win32/TransformWords/decrypt/1MiB", kThroughput, "x86-64/TransformWords/decrypt/1MiB", 0.9,
     0, ""},
    // Its division needs three dependent multiplies where x86-64 needs two;
    // the target keeps it from regressing.
    {"win32/InitKeyStream/16", kTime, "x86-64/InitKeyStream/16", 1 / 2.2, 0,
     "no slower than about 2x, as it stands"},
    {"win32/InitKeyStream/1533", kTime, "x86-64/InitKeyStream/1533", 0, 0, ""},
    {"win64/TransformWords/encrypt/1MiB", kThroughput, "x86-64/TransformWords/encrypt/1MiB", 0.95,
     0, "64-bit DLL build under Wine, self-timed"},
    {"win64/TransformWords/decrypt/1MiB", kThroughput, "x86-64/TransformWords/decrypt/1MiB", 0.95,
     0, ""},
    {"win64/InitKeyStream/16", kTime, "x86-64/InitKeyStream/16", 0.95, 0, ""},
    {"win64/InitKeyStream/1533", kTime, "x86-64/InitKeyStream/1533", 0.95, 0, ""},
    {"clang/TransformWords/encrypt/1MiB", kThroughput, "x86-64/TransformWords/encrypt/1MiB", 0.9,
     0, "the engine built by clang -O3, vs gcc, self-timed"},
    {"clang/TransformWords/decrypt/1MiB", kThroughput, "x86-64/TransformWords/decrypt/1MiB", 0.9,
     0, ""},
    {"clang/TransformBytes/encrypt/61-byte-slot-calls", kThroughput,
     "x86-64/TransformBytes/encrypt/61-byte-slot-calls", 0.9, 0, ""},
    {"clang/TransformBytes/decrypt/61-byte-slot-calls", kThroughput,
     "x86-64/TransformBytes/decrypt/61-byte-slot-calls", 0.9, 0, ""},
    {"Python/veltrano.encrypt/1MiB", kThroughput, "Cpp/encrypt/1048576", 0.9, 0,
     "Python veltrano.encrypt 1 MiB, vs the C++ one-shot"},
};

std::string Show(const Figure& f, Measure m) {
    char text[32];
    std::snprintf(text, sizeof text, kUnits[m].format, f[m]);
    return text;
}

std::string Met(bool met) { return met ? "met" : "MISSED"; }

void PrintTable(Figures figures, const std::string& files) {
    for (const Serial& s : kSerials) {
        const auto first = figures.find(s.first), second = figures.find(s.second);
        if (first == figures.end() || second == figures.end()) continue;
        const double a = first->second[kThroughput], b = second->second[kThroughput];
        if (a > 0 && b > 0) figures[s.name][kThroughput] = 1 / (1 / a + 1 / b);
    }
    const auto find = [&](const char* name, Measure m) -> const Figure* {
        if (name == nullptr) return nullptr;
        const auto it = figures.find(name);
        return it != figures.end() && it->second[m] > 0 ? &it->second : nullptr;
    };

    std::printf("\n| figure | value | peer | peer value | ratio | target | note |\n");
    std::printf("|---|---:|---|---:|---:|---|---|\n");
    for (const Row& row : kRows) {
        const Measure m = row.measure;
        const Figure* mine = find(row.name, m);
        if (mine == nullptr) continue;
        const Figure* peer = find(row.peer, m);
        std::string ratio = "-";
        std::vector<std::string> targets;
        char text[64];
        if (peer != nullptr) {
            const double r = kUnits[m].higherIsBetter ? (*mine)[m] / (*peer)[m] : (*peer)[m] / (*mine)[m];
            std::snprintf(text, sizeof text, "%.2fx", r);
            ratio = text;
            if (row.leastRatio > 0) {
                std::snprintf(text, sizeof text, ">= %.2fx ", row.leastRatio);
                targets.push_back(text + Met(r >= row.leastRatio));
            }
        }
        if (row.most > 0) {
            std::snprintf(text, sizeof text, "<= %g %s ", row.most, kUnits[m].name);
            targets.push_back(text + Met((*mine)[m] <= row.most));
        }
        std::string target;
        for (const auto& t : targets) target += (target.empty() ? "" : ", ") + t;
        std::printf("| %s | %s | %s | %s | %s | %s | %s |\n", row.name, Show(*mine, m).c_str(),
                    row.peer != nullptr ? row.peer : "-",
                    peer != nullptr ? Show(*peer, m).c_str() : "-", ratio.c_str(),
                    target.empty() ? "-" : target.c_str(), row.note);
    }
    std::printf("\nRatios: throughput over the peer's, or the peer's time or memory over ours; "
                "above 1 is better. File rows: %s.\n",
                files.c_str());
}

void Register() {
    using benchmark::RegisterBenchmark;
    for (veltrano::Direction direction : {veltrano::kEncrypt, veltrano::kDecrypt}) {
        const std::string dir = direction == veltrano::kEncrypt ? "encrypt" : "decrypt";
        RegisterBenchmark(("TransformWords/" + dir).c_str(), TransformWords, direction);
        RegisterBenchmark(("TransformWordPair/" + dir).c_str(), TransformWordPair, direction, true);
        for (int phase = 0; phase < 4; ++phase)
            RegisterBenchmark(("TransformBytes/" + dir + "/phase:" + std::to_string(phase)).c_str(),
                              TransformBytes, direction, phase);
    }
    RegisterBenchmark("TransformWordPair/encrypt/aliased", TransformWordPair, veltrano::kEncrypt, false);
    RegisterBenchmark("SlotStream/calls:61", SlotStream, kSlotCallBytes);
    RegisterBenchmark("SlotStream/calls:1048576", SlotStream,
                      static_cast<std::int32_t>(kBufferBytes));
    RegisterBenchmark("InitKeyStream/key:16", InitKeyStream, &Shared().key16)
        ->Unit(benchmark::kMicrosecond);
    RegisterBenchmark("InitKeyStream/key:1533", InitKeyStream, &Shared().key1533)
        ->Unit(benchmark::kMicrosecond);
    for (std::int32_t bytes : {64, 1024})
        RegisterBenchmark(("OneShot/" + std::to_string(bytes)).c_str(), OneShot, bytes)
            ->Unit(benchmark::kMicrosecond);
    RegisterBenchmark("Key/encrypt/64", KeyOneShot, std::size_t{64})->Unit(benchmark::kMicrosecond);
    RegisterBenchmark("Key/stream/1024", KeyToStream, std::size_t{1024})
        ->Unit(benchmark::kMicrosecond);
    RegisterBenchmark("Cpp/encrypt/1048576", CppOneShot);
    RegisterBenchmark("RC4/stream", PeerStream, "RC4");
    RegisterBenchmark("ChaCha20/stream", PeerStream, "ChaCha20");
    RegisterBenchmark("memcpy", Memcpy);
    RegisterBenchmark("RC4/init+64", PeerOneShot64, "RC4")->Unit(benchmark::kMicrosecond);
    RegisterBenchmark("ChaCha20/init+64", PeerOneShot64, "ChaCha20")
        ->Unit(benchmark::kMicrosecond);
    // Whole files take a while each: real time, at least a few of them.
    for (auto* b : {RegisterBenchmark("FileEncryption/file", FileEncryption),
                    RegisterBenchmark("OneShot/file", OneShotFile),
                    RegisterBenchmark("FileCopy/file", FileCopy),
                    RegisterBenchmark("SerialLoop/file/cores:1", SerialLoop),
                    RegisterBenchmark("CppFiles/files:8/threads:2", CppFiles, 2u),
                    RegisterBenchmark("CppFiles/files:8/serial", CppFiles, 0u)})
        b->Unit(benchmark::kMillisecond)->UseRealTime();
#ifdef VELTRANO_TOOL
    for (bool oneCore : {false, true})
        RegisterBenchmark(oneCore ? "Tool/file/cores:1" : "Tool/file", Tool, oneCore)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    struct FilesRow {
        const char* name;
        int files, jobs, cores;
        bool onePerThread;
    };
    constexpr FilesRow kFilesRows[] = {
        {"Tool/files:4/jobs:1", 4, 1, 0, false},
        {"Tool/files:4/jobs:4", 4, 4, 0, false},
        {"Tool/files:8/jobs:2/cores:2", 8, 2, 2, false},
        {"Tool/files:8/jobs:2/cores:2/one-per-thread", 8, 2, 2, true},
    };
    for (const FilesRow& r : kFilesRows)
        RegisterBenchmark(r.name, ToolFiles, r.files, r.jobs, r.cores, r.onePerThread)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
#endif
}

}  // namespace

int main(int argc, char** argv) {
    Register();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (const char* path = std::getenv("VELTRANO_BENCH_FIGURES")) ReadFigures(path, reporter.figures);
    const std::string files = g_files != nullptr ? std::to_string(g_files->bytes >> 20) + " MiB in " + g_files->base : "-";
    PrintTable(std::move(reporter.figures), files);
    benchmark::Shutdown();
    delete g_files;
    return 0;
}
