// A self-timed run of the engine's hot paths, for builds where the benchmark
// library is not available (the 32-bit Windows cross build under Wine) and
// for comparing the builds of two compilers. It times the same workloads as
// the main benchmark: the word transform over a warm 1 MiB buffer, the byte
// transform in 4095-byte runs and in the cuts of 61-byte slot calls, and key
// setup. Each figure is one line, its name first.
//
//   veltrano_engine_timing [seconds per figure, default 0.5]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engine.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> Pattern(std::size_t size, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(seed >> 24);
    }
    return bytes;
}

// Best of several rounds of the given seconds each: the least disturbed one.
template <typename Body>
double BestSecondsPerCall(double seconds, Body body) {
    double best = 1e30;
    for (int round = 0; round < 5; ++round) {
        long calls = 0;
        const auto start = Clock::now();
        std::chrono::duration<double> elapsed{};
        do {
            body();
            ++calls;
            elapsed = Clock::now() - start;
        } while (elapsed.count() < seconds / 5);
        best = std::min(best, elapsed.count() / static_cast<double>(calls));
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 0.5;
    const std::vector<std::uint8_t> key = Pattern(16, 1);
    constexpr std::int32_t kBytes = 1 << 20;
    const std::vector<std::uint8_t> input = Pattern(kBytes, 2);
    std::vector<std::uint8_t> output(kBytes);

    veltrano::KeyStream ks{};
    if (veltrano::InitKeyStream(ks, key.data(), static_cast<std::int32_t>(key.size())) != 0)
        return 1;
    const auto report = [](const char* name, const char* direction, const char* workload,
                           double bytes, double s) {
        std::printf("%s/%s/%s %10.1f MB/s\n", name, direction, workload, bytes / s / 1e6);
    };
    for (veltrano::Direction direction : {veltrano::kEncrypt, veltrano::kDecrypt}) {
        const char* const way = direction == veltrano::kEncrypt ? "encrypt" : "decrypt";
        // The word transform runs from a word boundary only.
        veltrano::TransformBytes(ks, input.data(), output.data(),
                                 static_cast<std::int32_t>((4 - veltrano::Phase(ks)) & 3u),
                                 direction);
        double s = BestSecondsPerCall(seconds, [&] {
            veltrano::TransformWords(ks, input.data(), output.data(), kBytes / 4, direction);
        });
        report("TransformWords", way, "1MiB", kBytes, s);

        // A file's last blocks: 4095-byte runs, each from the phase the one
        // before left (3, 2, 1, 0 in turn).
        constexpr std::int32_t kRun = 4095, kRuns = kBytes / kRun;
        s = BestSecondsPerCall(seconds, [&] {
            for (std::int32_t i = 0; i < kRuns; ++i)
                veltrano::TransformBytes(ks, input.data() + i * kRun, output.data() + i * kRun,
                                         kRun, direction);
        });
        report("TransformBytes", way, "4095-byte-runs", double{kRuns} * kRun, s);

        // Slot calls of 61 bytes, cut as the slot driver cuts them.
        constexpr std::int32_t kCall = 61, kCalls = kBytes / kCall;
        s = BestSecondsPerCall(seconds, [&] {
            for (std::int32_t i = 0; i < kCalls; ++i) {
                const std::uint8_t* in = input.data() + i * kCall;
                std::uint8_t* out = output.data() + i * kCall;
                const veltrano::WordSplit cut = veltrano::SplitAtWord(veltrano::Phase(ks), kCall);
                const auto head = static_cast<std::int32_t>(cut.headCount);
                const auto words = static_cast<std::int32_t>(cut.wordCount);
                veltrano::TransformBytes(ks, in, out, head, direction);
                veltrano::TransformWords(ks, in + head, out + head, words, direction);
                veltrano::TransformBytes(ks, in + head + 4 * words, out + head + 4 * words,
                                         static_cast<std::int32_t>(cut.tailCount), direction);
            }
        });
        report("TransformBytes", way, "61-byte-slot-calls", double{kCalls} * kCall, s);
    }
    veltrano::ClearKeyStream(ks);

    for (std::int32_t keyLength : {16, 1533}) {
        const std::vector<std::uint8_t> k = Pattern(static_cast<std::size_t>(keyLength), 3);
        const double s = BestSecondsPerCall(seconds, [&] {
            veltrano::KeyStream fresh{};
            veltrano::InitKeyStream(fresh, k.data(), keyLength);
            veltrano::ClearKeyStream(fresh);
        });
        std::printf("InitKeyStream/%d %10.2f us\n", static_cast<int>(keyLength), s * 1e6);
    }
    return 0;
}
