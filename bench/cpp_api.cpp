// The C++ interface's rows: short messages under a prepared key, and the
// one-shot call from key bytes.
#include "bench.h"
#include "veltrano.hpp"

namespace bench {
namespace {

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

}  // namespace

Rows CppRows() {
    Rows rows;
    // The short messages of the one-shot rows (OneShot/64, OneShot/1024).
    for (std::size_t bytes : {64, 1024})
        rows.push_back({"Key/encrypt/" + std::to_string(bytes),
                        [=](auto& s) { KeyOneShot(s, bytes); }, benchmark::kMicrosecond});
    rows.push_back({"Key/stream/1024", [](auto& s) { KeyToStream(s, 1024); }, benchmark::kMicrosecond});
    rows.push_back({"Cpp/encrypt/" + std::to_string(kBufferBytes), CppOneShot});
    return rows;
}

}  // namespace bench
