// The drivers behind the exports: they check arguments and cut each request
// into work for the cipher engine. Each returns its export's result code,
// under the names veltrano.h gives them.
#ifndef VELTRANO_API_DRIVERS_H
#define VELTRANO_API_DRIVERS_H

#include <cstdint>

#include "engine.h"
#include "veltrano.h"

namespace veltrano {

inline constexpr std::int32_t kSlotCount = VELTRANO_SLOT_COUNT;

// Slot table: the library's only state between calls.
std::int32_t CreateSlot(const std::uint8_t* key, std::int32_t keyLength, std::int32_t slot);
std::int32_t ReleaseSlot(std::int32_t slot);
std::int32_t StreamSlot(const std::uint8_t* input, std::uint8_t* output, std::int32_t length,
                        std::int32_t slot, Direction direction);

// One buffer under its own key stream, built and cleared within the call.
std::int32_t TransformOneShot(const std::uint8_t* input, std::uint8_t* output,
                              const std::uint8_t* key, std::int32_t dataLength,
                              std::int32_t keyLength, Direction direction);

// One file into another in 4096-byte blocks, under its own key stream.
std::int32_t TransformFile(const char* inputPath, const char* outputPath, const std::uint8_t* key,
                           std::int32_t keyLength, Direction direction);

}  // namespace veltrano

#endif
