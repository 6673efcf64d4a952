// Little-endian 32-bit loads and stores at any alignment.
#ifndef VELTRANO_ENGINE_LOAD_STORE_H
#define VELTRANO_ENGINE_LOAD_STORE_H

#include <bit>
#include <cstdint>
#include <cstring>

namespace veltrano {

// Reads four bytes at p; memcpy allows any alignment. Bytes 01 02 00 00 give 513 on either byte
// order.
inline std::uint32_t LoadWord(const std::uint8_t* p) {
    std::uint32_t w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
    return w;
}

// The swap comes before the copy, mirroring LoadWord, so a stored word loads back unchanged.
inline void StoreWord(std::uint8_t* p, std::uint32_t w) {
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
    std::memcpy(p, &w, sizeof w);
}

}  // namespace veltrano

#endif
