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
    if (!SlotInRange(slot)) return VELTRANO_SLOT_OUT_OF_RANGE;
    // Build aside, so a failure leaves a held stream where it stood.
    KeyStream fresh;
    if (InitKeyStream(fresh, key, keyLength) != kInitOk) return VELTRANO_SLOT_KEY_SETUP_FAILED;
    ClearKeyStream(g_slots[slot]);
    g_slots[slot] = fresh;
    SecureWipe(&fresh, sizeof fresh);
    return VELTRANO_OK;
}

std::int32_t ReleaseSlot(std::int32_t slot) {
    if (!SlotInRange(slot)) return VELTRANO_SLOT_OUT_OF_RANGE;
    ClearKeyStream(g_slots[slot]);
    return VELTRANO_OK;
}

std::int32_t StreamSlot(const std::uint8_t* input, std::uint8_t* output, std::int32_t length,
                        std::int32_t slot, Direction direction) {
    if (!SlotInRange(slot)) return VELTRANO_SLOT_OUT_OF_RANGE;
    if (length <= 0) return VELTRANO_OK;
    KeyStream& ks = g_slots[slot];
    if (ks.keyTable == nullptr) return VELTRANO_SLOT_EMPTY;  // never touch absent tables

    Transform(ks, input, output, static_cast<std::size_t>(length), direction);
    return VELTRANO_OK;
}

}  // namespace veltrano
