// The one division of the mixing generator's logistic step, exact and
// without a runtime division helper on 32-bit targets.
//
// The step is (10^9 - a) * a * 4 / 10^9 for 0 <= a < 10^9, which is
// p / 250,000,000 for the product p = (10^9 - a) * a: a 32 x 32 -> 64-bit
// product of at most 2.5 * 10^17 < 2^58, whose quotient fits 30 bits. A
// 64-bit division in a 32-bit build calls the runtime's helper; these
// multiply instead.
#ifndef VELTRANO_ENGINE_MIX_DIVISION_H
#define VELTRANO_ENGINE_MIX_DIVISION_H

#include <cstdint>

namespace veltrano {

inline constexpr std::uint32_t kQuarterBillion = 250'000'000;

// floor(p / 250,000,000) for p < 2^58, with 32 x 32 -> 64-bit multiplies.
//
// With t = floor(p / 2^26) < 2^32 and M = floor(2^58 / d) (d = 250,000,000,
// 2^58 / d = M + 0.6068...), the estimate q' = floor(t * M / 2^32) is q or
// q - 1 for the true quotient q:
//   t * M / 2^32 <= t * 2^26 / d <= p / d, so q' <= q;
//   p / d - t * M / 2^32 = (p - t * 2^26) / d + t * 0.6068... / 2^32
//                        < 2^26 / d + 0.6069 < 0.876 < 1, so q' >= q - 1.
// The remainder p - q' * d then lies in [0, 2d), below 2^32, so its low 32
// bits are all of it, and one comparison finds q.
inline std::uint32_t DivideByQuarterBillion32(std::uint64_t p) {
    constexpr std::uint32_t kReciprocal = 1'152'921'504;  // floor(2^58 / d)
    const auto t = static_cast<std::uint32_t>(p >> 26);
    const auto estimate = static_cast<std::uint32_t>((std::uint64_t{t} * kReciprocal) >> 32);
    const std::uint32_t remainder = static_cast<std::uint32_t>(p) - estimate * kQuarterBillion;
    return estimate + (remainder >= kQuarterBillion ? 1u : 0u);
}

// floor(p / 250,000,000) for p < 2^58, the fastest exact way the target has.
inline std::uint32_t DivideByQuarterBillion(std::uint64_t p) {
#ifdef __SIZEOF_INT128__
    // One 64 x 64 -> 128-bit multiply: with M = ceil(2^91 / d) = (2^91 + e) / d,
    // 0 <= e < d, p * M / 2^91 = p / d + p * e / (d * 2^91), and p * e < 2^86,
    // so the excess stays below 1 / d and never reaches the next integer.
    __extension__ typedef unsigned __int128 Wide;
    constexpr Wide kReciprocal = ((Wide{1} << 91) + kQuarterBillion - 1) / kQuarterBillion;
    return static_cast<std::uint32_t>((p * kReciprocal) >> 91);
#else
    return DivideByQuarterBillion32(p);
#endif
}

}  // namespace veltrano

#endif
