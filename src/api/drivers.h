// The drivers behind the exports: they check arguments and cut each request
// into work for the cipher engine.
#ifndef VELTRANO_API_DRIVERS_H
#define VELTRANO_API_DRIVERS_H

#include <cstdint>

#include "engine.h"

namespace veltrano {

inline constexpr std::int32_t kSlotCount = 100;

// Slot table: the library's only state between calls.
std::int32_t CreateSlot(const std::uint8_t* key, std::int32_t keyLength, std::int32_t slot);
std::int32_t ReleaseSlot(std::int32_t slot);
std::int32_t StreamSlot(const std::uint8_t* input, std::uint8_t* output, std::int32_t length,
                        std::int32_t slot, int direction);

// How a slot call of length bytes from a phase is cut: head bytes that
// complete the current word, whole words, and the tail after them.
struct SlotSplit {
    std::int32_t headCount;
    std::int32_t wordCount;
    std::int32_t tailCount;
};
SlotSplit SplitSlotCall(std::uint32_t phase, std::int32_t length);

// One buffer under its own key stream, built and cleared within the call.
std::int32_t TransformOneShot(const std::uint8_t* input, std::uint8_t* output,
                              const std::uint8_t* key, std::int32_t dataLength,
                              std::int32_t keyLength, int direction);

// Results of TransformFile.
inline constexpr std::int32_t kFileOk = 0;
inline constexpr std::int32_t kFileInputNotOpened = -1;
inline constexpr std::int32_t kFileOutputNotOpened = -2;
inline constexpr std::int32_t kFileKeySetupFailed = -3;
inline constexpr std::int32_t kFileIoFailed = -4;

// One file into another in 4096-byte blocks, under its own key stream.
std::int32_t TransformFile(const char* inputPath, const char* outputPath, const std::uint8_t* key,
                           std::int32_t keyLength, int direction);

}  // namespace veltrano

#endif
