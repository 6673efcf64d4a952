// The one-shot call in either direction: the oracle that the tests and the
// fuzz targets hold every other way in to, on the C face. The header is
// free of any test framework, so that the fuzz targets share OneShotCall;
// OneShot is the test kit's (one_shot.cpp), for the programs that link the
// C face beside it.
#ifndef VELTRANO_TESTS_ONE_SHOT_H
#define VELTRANO_TESTS_ONE_SHOT_H

#include <cstdint>
#include <vector>

#include "veltrano.h"

namespace veltrano::test {

inline std::int32_t OneShotCall(const void* input, void* output, const void* key,
                                std::int32_t dataLength, std::int32_t keyLength, bool encrypt) {
    return encrypt ? Veltrano_Encryption(input, output, key, dataLength, keyLength)
                   : Veltrano_Decryption(input, output, key, dataLength, keyLength);
}

// The oracle: data encrypted (or decrypted) under key in one call of the C
// one-shot export, which every other way through the library must match.
// The key is the bytes as they are, NUL included. Fails the test when the
// call does.
std::vector<std::uint8_t> OneShot(const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& data,
                                  bool encrypt = true);

}  // namespace veltrano::test

#endif
