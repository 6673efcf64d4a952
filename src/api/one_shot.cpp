// One buffer under a key, in one call.
#include "drivers.h"

namespace veltrano {

std::int32_t TransformOneShot(const std::uint8_t* input, std::uint8_t* output,
                              const std::uint8_t* key, std::int32_t dataLength,
                              std::int32_t keyLength, Direction direction) {
    // The key is set up before the length is looked at, so a bad key fails
    // even for an empty buffer.
    KeyStream ks;
    if (InitKeyStream(ks, key, keyLength) != kInitOk) return kOneShotKeySetupFailed;
    if (dataLength > 0) {
        const std::int32_t wordCount = dataLength / 4;
        const std::int32_t tailAt = 4 * wordCount;
        TransformWords(ks, input, output, wordCount, direction);
        TransformBytes(ks, input + tailAt, output + tailAt, dataLength - tailAt, direction);
    }
    ClearKeyStream(ks);
    return kOneShotOk;
}

}  // namespace veltrano
