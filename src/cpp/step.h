// One step of carrying bytes through the key stream, written once for the
// pump's serial way and for the batch's pieces: each of one or two flows
// reads its next piece, the pieces are transformed, two streams together
// where both flows have one (one stream's dependent steps fill the gaps in
// the other's), and each is written whole and counted. The pump's threaded
// way runs the same three stages on three threads instead.
#ifndef VELTRANO_CPP_STEP_H
#define VELTRANO_CPP_STEP_H

#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>

#include "memory.h"
#include "veltrano.hpp"

namespace veltrano::detail {

// The buffers a step reads into, one a flow, in one block from the
// library's allocation seam, wiped whole when let go: they held plaintext.
// held() is false, and the pieces empty, when the block could not be had.
class StepPieces {
public:
    // Pieces of `bytes` each: one, or with secondAt (> 0) a second that
    // starts that far into the block.
    explicit StepPieces(std::size_t bytes, std::size_t secondAt = 0) noexcept
        : size_(secondAt + bytes), block_(static_cast<std::byte*>(AllocateBlock(size_))) {
        if (block_ == nullptr) return;
        pieces_[0] = {block_, bytes};
        if (secondAt > 0) pieces_[1] = {block_ + secondAt, bytes};
    }
    ~StepPieces() { ReleaseSecretBlock(block_, size_); }
    StepPieces(const StepPieces&) = delete;
    StepPieces& operator=(const StepPieces&) = delete;

    bool held() const noexcept { return block_ != nullptr; }
    std::span<std::byte> operator[](std::size_t i) const noexcept { return pieces_[i]; }

private:
    std::size_t size_;
    std::byte* block_;
    std::span<std::byte> pieces_[2];
};

// What one file's way through a step is. read: the next bytes, at most
// into.size(); 0 when none are left or the flow failed (a flow that reads
// a file checks its length there, at its end). stream: the stream of the
// bytes just read. write: all of them, true once written; false when it
// failed, and the flow is over.
template <typename Flow>
concept StepFlow = requires(Flow& flow, std::span<std::byte> into, std::span<const std::byte> data) {
    { flow.read(into) } -> std::same_as<std::size_t>;
    { flow.stream() } -> std::same_as<Stream&>;
    { flow.write(data) } -> std::same_as<bool>;
};

// Moves each flow (either may be null) on by one piece of its own, and
// progress (when not null, relaxed) by each piece written. Returns the
// bytes each read. Throws only what the flows' calls throw.
template <StepFlow Flow>
std::array<std::size_t, 2> Step(Flow* const (&flows)[2], const StepPieces& pieces, Direction direction,
                                std::atomic<std::uint64_t>* progress) {
    std::span<std::byte> data[2];
    for (std::size_t i = 0; i < 2; ++i)
        if (flows[i] != nullptr) data[i] = pieces[i].first(flows[i]->read(pieces[i]));
    if (!data[0].empty() && !data[1].empty()) {
        transform_together(flows[0]->stream(), data[0], flows[1]->stream(), data[1], direction);
    } else {
        for (std::size_t i = 0; i < 2; ++i)
            if (!data[i].empty()) flows[i]->stream().transform(data[i], direction);
    }
    for (std::size_t i = 0; i < 2; ++i)
        if (!data[i].empty() && flows[i]->write(data[i]) && progress != nullptr)
            progress->fetch_add(data[i].size(), std::memory_order_relaxed);
    return {data[0].size(), data[1].size()};
}

}  // namespace veltrano::detail

#endif
