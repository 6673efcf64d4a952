// One buffer under a key, in one call.
#include "drivers.h"

namespace veltrano {

std::int32_t TransformOneShot(const std::uint8_t* input, std::uint8_t* output,
                              const std::uint8_t* key, std::int32_t dataLength,
                              std::int32_t keyLength, Direction direction) {
    // The key is set up before the length is looked at, so a bad key fails
    // even for an empty buffer.
    KeyStream ks;
    if (InitKeyStream(ks, key, keyLength) != kInitOk) return VELTRANO_KEY_SETUP_FAILED;
    if (dataLength > 0) Transform(ks, input, output, static_cast<std::size_t>(dataLength), direction);
    ClearKeyStream(ks);
    return VELTRANO_OK;
}

}  // namespace veltrano
