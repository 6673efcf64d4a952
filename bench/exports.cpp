// The C exports' rows: slot streams cut into calls, and the one-shot call
// with its key setup.
#include <algorithm>

#include "bench.h"
#include "veltrano.h"

namespace bench {
namespace {

// Not a multiple of four, so successive calls start at different offsets within a word. The 1 MiB
// buffer takes 17189 full calls and a last one of 47 bytes.
constexpr std::int32_t kSlotCallBytes = 61;
constexpr int kSlot = 7;

// The key stream is created once, outside the timed loop, and runs on from one iteration to the
// next, so key setup is not in the figure. Release follows the loop and frees the slot for the
// next row.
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

// The key goes in with each call, so its setup weighs most on the shortest messages.
void OneShot(benchmark::State& state, std::int32_t bytes) {
    Buffers& b = Shared();
    for (auto _ : state) {
        Veltrano_Encryption(b.input.data(), b.output.data(), b.key16.data(), bytes, 16);
        benchmark::ClobberMemory();
    }
    SetBytes(state, static_cast<std::size_t>(bytes));
}

}  // namespace

Rows ExportRows() {
    Rows rows;
    for (std::int32_t calls : {kSlotCallBytes, static_cast<std::int32_t>(kBufferBytes)})
        rows.push_back({"SlotStream/calls:" + std::to_string(calls),
                        [=](auto& s) { SlotStream(s, calls); }});
    // Short messages, and 1 MiB as the bindings' peer.
    for (std::int32_t bytes : {64, 1024, static_cast<std::int32_t>(kBufferBytes)})
        rows.push_back({"OneShot/" + std::to_string(bytes), [=](auto& s) { OneShot(s, bytes); },
                        benchmark::kMicrosecond});
    return rows;
}

}  // namespace bench
