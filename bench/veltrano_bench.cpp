// Throughput and latency of the engine, the exports and the command, beside
// the peers a user would otherwise pick: OpenSSL's RC4 and ChaCha20, and
// memcpy as the ceiling. At the end it prints one table, each figure with its
// ratio to its peer.
//
//   veltrano_bench [benchmark flags]
//
// Environment:
//   VELTRANO_BENCH_FILE_MIB  size of the file the file rows use (default 256)
//   VELTRANO_BENCH_DIR       where that file goes (default /dev/shm, so that it
//                            stays in the page cache; else TMPDIR or /tmp)
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine.h"
#include "veltrano.h"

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

void TransformWords(benchmark::State& state, int direction) {
    Buffers& b = Shared();
    EngineStream s(b.key16);
    for (auto _ : state) {
        veltrano::TransformWords(s.ks, b.input.data(), b.output.data(),
                                 static_cast<std::int32_t>(kBufferBytes / 4), direction);
        benchmark::ClobberMemory();
    }
    SetBytes(state, kBufferBytes);
}

// Runs of 4095 bytes, each from the given phase: a short call before each
// run brings the stream back to it. Only the runs' bytes are counted.
void TransformBytes(benchmark::State& state, int direction, int phase) {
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

void OneShot64(benchmark::State& state) {
    Buffers& b = Shared();
    for (auto _ : state) {
        Veltrano_Encryption(b.input.data(), b.output.data(), b.key16.data(), 64, 16);
        benchmark::ClobberMemory();
    }
    SetBytes(state, 64);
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

#ifdef VELTRANO_TOOL
// Runs the command once over args; false when it failed.
bool RunTool(std::vector<std::string> args) {
    args.insert(args.begin(), VELTRANO_TOOL);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    int status = 0;
    return posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 &&
           waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void Tool(benchmark::State& state) {
    FileSetup& f = Files();
    for (auto _ : state) {
        FreshOutput(state);
        if (!RunTool({"encrypt", "-q", "-k", f.keyFile, f.input, "-o", f.output})) {
            state.SkipWithError("the veltrano command failed");
            break;
        }
    }
    SetBytes(state, f.bytes);
}

// The same bytes as four files of a quarter each, through one command with
// -j jobs: how far several files spread over the cores.
constexpr int kToolFiles = 4;

void ToolFiles(benchmark::State& state, int jobs) {
    FileSetup& f = Files();
    const std::string outDir = f.dir + "/outputs";
    mkdir(outDir.c_str(), 0700);
    std::vector<std::string> args = {"encrypt", "-q", "-k", f.keyFile, "-j", std::to_string(jobs),
                                     "-O", outDir};
    std::vector<std::string> outputs;
    const std::size_t part = f.bytes / kToolFiles;
    for (int i = 0; i < kToolFiles; ++i) {
        const std::string name = "part" + std::to_string(i);
        FileSetup::Write(f.dir + "/" + name, f.data.data() + i * part, part);
        args.push_back(f.dir + "/" + name);
        outputs.push_back(outDir + "/" + name);
    }
    for (auto _ : state) {
        state.PauseTiming();
        for (const auto& path : outputs) unlink(path.c_str());
        state.ResumeTiming();
        if (!RunTool(args)) {
            state.SkipWithError("the veltrano command failed");
            break;
        }
    }
    SetBytes(state, part * kToolFiles);
    for (int i = 0; i < kToolFiles; ++i) {
        unlink(outputs[static_cast<std::size_t>(i)].c_str());
        unlink((f.dir + "/part" + std::to_string(i)).c_str());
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

// Keeps every run's figures (the median, when runs are repeated) while the
// console reporter prints them as usual.
class TableReporter : public benchmark::ConsoleReporter {
public:
    struct Figure {
        double bytesPerSecond = 0;
        double microseconds = 0;
    };
    std::map<std::string, Figure> figures;

    TableReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            if (run.run_type == Run::RT_Iteration && run.repetitions > 1) continue;
            Figure f;
            const auto bps = run.counters.find("bytes_per_second");
            if (bps != run.counters.end()) f.bytesPerSecond = bps->second;
            f.microseconds = run.GetAdjustedRealTime() *
                             (1e6 / benchmark::GetTimeUnitMultiplier(run.time_unit));
            figures[run.run_name.function_name] = f;
        }
    }
};

// One table row: a figure, its peer, and the bound the peer ratio should meet.
struct Row {
    const char* name;
    const char* peer;
    bool time;        // compare times per call (lower is better), not throughput
    double least;     // the ratio should be at least this (0: none)
    const char* note;
};

void PrintTable(const TableReporter& reporter) {
    const auto& figures = reporter.figures;
    const auto find = [&](const std::string& name) -> const TableReporter::Figure* {
        const auto it = figures.find(name);
        return it == figures.end() ? nullptr : &it->second;
    };
    const Row rows[] = {
        {"TransformWords/encrypt", "RC4/stream", false, 1.3, "1 MiB, warm"},
        {"TransformWords/decrypt", "RC4/stream", false, 1.3, "1 MiB, warm"},
        {"TransformWords/encrypt", "ChaCha20/stream", false, 0, ""},
        {"TransformBytes/encrypt/phase:0", "TransformWords/encrypt", false, 0.8, "4095-byte runs"},
        {"TransformBytes/encrypt/phase:1", "TransformWords/encrypt", false, 0.8, ""},
        {"TransformBytes/encrypt/phase:2", "TransformWords/encrypt", false, 0.8, ""},
        {"TransformBytes/encrypt/phase:3", "TransformWords/encrypt", false, 0.8, ""},
        {"TransformBytes/decrypt/phase:0", "TransformWords/decrypt", false, 0.8, ""},
        {"TransformBytes/decrypt/phase:1", "TransformWords/decrypt", false, 0.8, ""},
        {"TransformBytes/decrypt/phase:2", "TransformWords/decrypt", false, 0.8, ""},
        {"TransformBytes/decrypt/phase:3", "TransformWords/decrypt", false, 0.8, ""},
        {"SlotStream/calls:61", "SlotStream/calls:1048576", false, 0.85, "vs one 1 MiB call"},
        {"InitKeyStream/key:16", "RC4/init+64", true, 0, "at most 30 us"},
        {"InitKeyStream/key:1533", "RC4/init+64", true, 0, ""},
        {"OneShot/64", "RC4/init+64", true, 0, "key setup and 64 bytes"},
        {"OneShot/64", "ChaCha20/init+64", true, 0, ""},
        {"FileEncryption/file", "OneShot/file", false, 0.55, "page cache, vs in memory"},
        {"FileEncryption/file", "FileCopy/file+TransformWords", false, 0.9,
         "vs serial read, transform, write"},
        {"Tool/file", "OneShot/file", false, 0.9, "the veltrano command"},
        {"Tool/files:4/jobs:4", "Tool/files:4/jobs:1", false, 0, "four files, -j 4 vs -j 1"},
        {"RC4/stream", "memcpy", false, 0, "peers, vs the ceiling"},
        {"ChaCha20/stream", "memcpy", false, 0, ""},
        {"TransformWords/encrypt", "memcpy", false, 0, ""},
    };

    // The serial limit: reading and writing (the copy) plus transforming.
    TableReporter::Figure serial;
    const auto* copy = find("FileCopy/file");
    const auto* words = find("TransformWords/encrypt");
    if (copy != nullptr && words != nullptr && copy->bytesPerSecond > 0 &&
        words->bytesPerSecond > 0)
        serial.bytesPerSecond = 1 / (1 / copy->bytesPerSecond + 1 / words->bytesPerSecond);

    const auto show = [](const TableReporter::Figure& f, bool time) {
        char text[32];
        if (time)
            std::snprintf(text, sizeof text, "%.2f us", f.microseconds);
        else
            std::snprintf(text, sizeof text, "%.0f MB/s", f.bytesPerSecond / 1e6);
        return std::string(text);
    };
    std::printf("\n| figure | value | peer | peer value | ratio | target | note |\n");
    std::printf("|---|---:|---|---:|---:|---|---|\n");
    for (const Row& row : rows) {
        const auto* mine = find(row.name);
        const auto* peer = std::strcmp(row.peer, "FileCopy/file+TransformWords") == 0
                               ? (serial.bytesPerSecond > 0 ? &serial : nullptr)
                               : find(row.peer);
        if (mine == nullptr) continue;
        std::string ratio = "-", target = row.least > 0 ? "" : "-";
        if (peer != nullptr) {
            const double r = row.time ? peer->microseconds / mine->microseconds
                                      : mine->bytesPerSecond / peer->bytesPerSecond;
            char text[32];
            std::snprintf(text, sizeof text, "%.2fx", r);
            ratio = text;
            if (row.least > 0) {
                std::snprintf(text, sizeof text, ">= %.2fx %s", row.least,
                              r >= row.least ? "met" : "MISSED");
                target = text;
            }
        }
        if (std::strcmp(row.name, "InitKeyStream/key:16") == 0)
            target = mine->microseconds <= 30 ? "<= 30 us met" : "<= 30 us MISSED";
        std::printf("| %s | %s | %s | %s | %s | %s | %s |\n", row.name,
                    show(*mine, row.time).c_str(), row.peer,
                    peer != nullptr ? show(*peer, row.time).c_str() : "-", ratio.c_str(),
                    target.c_str(), row.note);
    }
    std::printf("\nRatios: throughput over the peer's, or the peer's time over ours; above 1 is "
                "faster. File rows: %zu MiB in %s.\n",
                g_files != nullptr ? g_files->bytes >> 20 : std::size_t{0},
                g_files != nullptr ? g_files->base.c_str() : "-");
}

void Register() {
    using benchmark::RegisterBenchmark;
    for (int direction : {1, 0}) {
        const std::string dir = direction ? "encrypt" : "decrypt";
        RegisterBenchmark(("TransformWords/" + dir).c_str(), TransformWords, direction);
        for (int phase = 0; phase < 4; ++phase)
            RegisterBenchmark(("TransformBytes/" + dir + "/phase:" + std::to_string(phase)).c_str(),
                              TransformBytes, direction, phase);
    }
    RegisterBenchmark("SlotStream/calls:61", SlotStream, kSlotCallBytes);
    RegisterBenchmark("SlotStream/calls:1048576", SlotStream,
                      static_cast<std::int32_t>(kBufferBytes));
    RegisterBenchmark("InitKeyStream/key:16", InitKeyStream, &Shared().key16)
        ->Unit(benchmark::kMicrosecond);
    RegisterBenchmark("InitKeyStream/key:1533", InitKeyStream, &Shared().key1533)
        ->Unit(benchmark::kMicrosecond);
    RegisterBenchmark("OneShot/64", OneShot64)->Unit(benchmark::kMicrosecond);
    RegisterBenchmark("RC4/stream", PeerStream, "RC4");
    RegisterBenchmark("ChaCha20/stream", PeerStream, "ChaCha20");
    RegisterBenchmark("memcpy", Memcpy);
    RegisterBenchmark("RC4/init+64", PeerOneShot64, "RC4")->Unit(benchmark::kMicrosecond);
    RegisterBenchmark("ChaCha20/init+64", PeerOneShot64, "ChaCha20")
        ->Unit(benchmark::kMicrosecond);
    // Whole files take a while each: real time, at least a few of them.
    for (auto* b : {RegisterBenchmark("FileEncryption/file", FileEncryption),
                    RegisterBenchmark("OneShot/file", OneShotFile),
                    RegisterBenchmark("FileCopy/file", FileCopy)})
        b->Unit(benchmark::kMillisecond)->UseRealTime();
#ifdef VELTRANO_TOOL
    RegisterBenchmark("Tool/file", Tool)->Unit(benchmark::kMillisecond)->UseRealTime();
    for (int jobs : {1, kToolFiles})
        RegisterBenchmark(("Tool/files:4/jobs:" + std::to_string(jobs)).c_str(), ToolFiles, jobs)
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
    PrintTable(reporter);
    benchmark::Shutdown();
    delete g_files;
    return 0;
}
