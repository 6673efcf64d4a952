// The drivers behind the exports: they check arguments and cut each request
// into work for the cipher engine. Each returns its export's result code.
#ifndef VELTRANO_API_DRIVERS_H
#define VELTRANO_API_DRIVERS_H

#include <cstdint>

#include "engine.h"
#include "veltrano.h"

namespace veltrano {

inline constexpr std::int32_t kSlotCount = VELTRANO_SLOT_COUNT;

// Results of CreateSlot, ReleaseSlot and StreamSlot.
inline constexpr std::int32_t kSlotOk = 0;
inline constexpr std::int32_t kSlotOutOfRange = -1;
// CreateSlot: either reason InitKeyStream fails for, a bad key length or
// a failed allocation; the callers cannot tell them apart.
inline constexpr std::int32_t kSlotKeySetupFailed = -2;
// StreamSlot: the slot holds no key stream. Shares -2 with key setup, since
// each export numbers its own failures in the order it tests for them.
inline constexpr std::int32_t kSlotEmpty = -2;

// Slot table: the library's only state between calls.
std::int32_t CreateSlot(const std::uint8_t* key, std::int32_t keyLength, std::int32_t slot);
std::int32_t ReleaseSlot(std::int32_t slot);
std::int32_t StreamSlot(const std::uint8_t* input, std::uint8_t* output, std::int32_t length,
                        std::int32_t slot, Direction direction);

// Results of TransformOneShot.
inline constexpr std::int32_t kOneShotOk = 0;
// Either reason InitKeyStream fails for: a bad key length or a failed
// allocation.
inline constexpr std::int32_t kOneShotKeySetupFailed = -1;

// One buffer under its own key stream, built and cleared within the call.
std::int32_t TransformOneShot(const std::uint8_t* input, std::uint8_t* output,
                              const std::uint8_t* key, std::int32_t dataLength,
                              std::int32_t keyLength, Direction direction);

// Results of TransformFile.
inline constexpr std::int32_t kFileOk = 0;
inline constexpr std::int32_t kFileInputNotOpened = -1;
inline constexpr std::int32_t kFileOutputNotOpened = -2;
inline constexpr std::int32_t kFileKeySetupFailed = -3;
// The driver's own stream buffers could not be allocated. Shares -3 with key
// setup, which fails for memory too: the export has one code for a failed
// allocation before any byte moves, and the output is open and empty then
// either way.
inline constexpr std::int32_t kFileNoMemory = -3;
inline constexpr std::int32_t kFileIoFailed = -4;

// One file into another in 4096-byte blocks, under its own key stream.
std::int32_t TransformFile(const char* inputPath, const char* outputPath, const std::uint8_t* key,
                           std::int32_t keyLength, Direction direction);

}  // namespace veltrano

#endif
