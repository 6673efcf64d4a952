// The file rows: the file export against the one-shot call in memory and
// against plain read-and-write loops, and the C++ batch of files.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "bench.h"
#include "veltrano.h"
#include "veltrano.hpp"

namespace bench {
namespace {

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
// write loop, and with its CPU time the kernel's part of a file's (the copy
// in, the copy out and the new file's pages).
void FileCopy(benchmark::State& state) {
    FileSetup& f = Files();
    std::vector<char> inBuffer(std::size_t{1} << 20), outBuffer(std::size_t{1} << 20);
    std::uint8_t block[4096];
    double cpu = 0;  // the copy's own, without making the fresh outputs
    for (auto _ : state) {
        FreshOutput(state);
        const double cpuStart = ThreadCpuSeconds();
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
        cpu += ThreadCpuSeconds() - cpuStart;
    }
    SetBytes(state, f.bytes);
    SetCpuPerGiB(state, cpu, f.bytes);
}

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
    std::vector<std::string> outputs;
    for (const std::string& part : f.Parts(kBatchFiles)) {
        outputs.push_back(part + ".vt");
        pairs.emplace_back(part, outputs.back());
    }
    const auto key = Span(Shared().key16, 16);
    for (auto _ : state) {
        Unlink(state, outputs);
        if (threads > 0) {
            veltrano::encrypt_files(pairs, key, {}, threads);
        } else {
            for (const auto& p : pairs) veltrano::encrypt_file(p.first, p.second, key);
        }
    }
    SetBytes(state, f.bytes / kBatchFiles * kBatchFiles);
}

}  // namespace

// Whole files take a while each: real time, at least a few of them.
Rows FileRows() {
    const auto ms = benchmark::kMillisecond;
    return {
        {"FileEncryption/file", FileEncryption, ms, true},
        {"OneShot/file", OneShotFile, ms, true},
        {"FileCopy/file", FileCopy, ms, true},
        {"SerialLoop/file/cores:1", SerialLoop, ms, true},
        {"CppFiles/files:8/threads:2", [](auto& s) { CppFiles(s, 2); }, ms, true},
        {"CppFiles/files:8/serial", [](auto& s) { CppFiles(s, 0); }, ms, true},
    };
}

}  // namespace bench
