// The slot table and slot streaming.
#include "drivers.h"
#include "memory.h"

namespace veltrano {
namespace {

// Static storage: all zero at load, so every slot starts empty.
KeyStream g_slots[kSlotCount];

bool SlotInRange(std::int32_t slot) { return slot >= 0 && slot < kSlotCount; }

}  // namespace

std::int32_t CreateSlot(const std::uint8_t* key, std::int32_t keyLength, std::int32_t slot) {
    if (!SlotInRange(slot)) return -1;
    // Build aside, so a failure leaves a held stream where it stood.
    KeyStream fresh;
    if (InitKeyStream(fresh, key, keyLength) != kInitOk) return -2;
    ClearKeyStream(g_slots[slot]);
    g_slots[slot] = fresh;
    SecureWipe(&fresh, sizeof fresh);
    return 0;
}

std::int32_t ReleaseSlot(std::int32_t slot) {
    if (!SlotInRange(slot)) return -1;
    ClearKeyStream(g_slots[slot]);
    return 0;
}

SlotSplit SplitSlotCall(std::uint32_t phase, std::int32_t length) {
    const auto head = static_cast<std::int32_t>((4 - phase) & 3u);
    if (head >= length) return {length, 0, 0};
    return {head, (length - head) / 4, (length - head) % 4};
}

std::int32_t StreamSlot(const std::uint8_t* input, std::uint8_t* output, std::int32_t length,
                        std::int32_t slot, int direction) {
    if (!SlotInRange(slot)) return -1;
    if (length <= 0) return 0;
    KeyStream& ks = g_slots[slot];
    if (ks.keyTable == nullptr) return -2;  // never touch absent tables

    // The head brings the stream to phase 0, where the word transform runs.
    const SlotSplit split = SplitSlotCall(Phase(ks), length);
    TransformBytes(ks, input, output, split.headCount, direction);
    const std::int32_t wordsAt = split.headCount;
    TransformWords(ks, input + wordsAt, output + wordsAt, split.wordCount, direction);
    const std::int32_t tailAt = wordsAt + 4 * split.wordCount;
    TransformBytes(ks, input + tailAt, output + tailAt, split.tailCount, direction);
    return 0;
}

}  // namespace veltrano
