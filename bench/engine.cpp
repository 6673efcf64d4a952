// The engine's rows: the word transform, two streams in one loop, the byte
// transform from each phase, and key setup.
#include <array>
#include <cstring>

#include "bench.h"

namespace bench {
namespace {

constexpr std::int32_t kRunBytes = 4095;  // a file's longest last block

// With the CPU seconds per GiB as a counter, to set against the command's
// on one large file.
void TransformWords(benchmark::State& state, veltrano::Direction direction) {
    Buffers& b = Shared();
    EngineStream s(b.key16);
    const double cpuStart = ThreadCpuSeconds();
    for (auto _ : state) {
        veltrano::TransformWords(s.ks, b.input.data(), b.output.data(),
                                 static_cast<std::int32_t>(kBufferBytes / 4), direction);
        benchmark::ClobberMemory();
    }
    SetBytes(state, kBufferBytes);
    SetCpuPerGiB(state, ThreadCpuSeconds() - cpuStart, kBufferBytes);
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

void InitKeyStream(benchmark::State& state, const std::vector<std::uint8_t>& key) {
    for (auto _ : state) {
        veltrano::KeyStream ks{};
        benchmark::DoNotOptimize(
            veltrano::InitKeyStream(ks, key.data(), static_cast<std::int32_t>(key.size())));
        veltrano::ClearKeyStream(ks);
    }
}

}  // namespace

Rows EngineRows() {
    Rows rows;
    for (veltrano::Direction direction : {veltrano::kEncrypt, veltrano::kDecrypt}) {
        const std::string way = direction == veltrano::kEncrypt ? "encrypt" : "decrypt";
        rows.push_back({"TransformWords/" + way, [=](auto& s) { TransformWords(s, direction); }});
        rows.push_back(
            {"TransformWordPair/" + way, [=](auto& s) { TransformWordPair(s, direction, true); }});
        for (int phase = 0; phase < 4; ++phase)
            rows.push_back({"TransformBytes/" + way + "/phase:" + std::to_string(phase),
                            [=](auto& s) { TransformBytes(s, direction, phase); }});
    }
    rows.push_back({"TransformWordPair/encrypt/aliased",
                    [](auto& s) { TransformWordPair(s, veltrano::kEncrypt, false); }});
    rows.push_back({"InitKeyStream/key:16", [](auto& s) { InitKeyStream(s, Shared().key16); },
                    benchmark::kMicrosecond});
    rows.push_back({"InitKeyStream/key:1533", [](auto& s) { InitKeyStream(s, Shared().key1533); },
                    benchmark::kMicrosecond});
    return rows;
}

}  // namespace bench
