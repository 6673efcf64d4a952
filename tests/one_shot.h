// The one-shot call in either direction: the oracle that the tests and the
// fuzz targets hold every other way in to. Free of any test framework, so
// that the fuzz targets share it.
#ifndef VELTRANO_TESTS_ONE_SHOT_H
#define VELTRANO_TESTS_ONE_SHOT_H

#include <cstdint>

#include "veltrano.h"

namespace veltrano::test {

inline std::int32_t OneShotCall(const void* input, void* output, const void* key,
                                std::int32_t dataLength, std::int32_t keyLength, bool encrypt) {
    return encrypt ? Veltrano_Encryption(input, output, key, dataLength, keyLength)
                   : Veltrano_Decryption(input, output, key, dataLength, keyLength);
}

}  // namespace veltrano::test

#endif
