// The feedback step that both transforms share: the next feedback word from
// a completed word.
#ifndef VELTRANO_ENGINE_WORD_STEP_H
#define VELTRANO_ENGINE_WORD_STEP_H

#include <cstddef>
#include <cstdint>

#include "words.h"

namespace veltrano {

// Completes a word with ciphertext c: forms the next feedback word from c and
// the word's feedback and key indexes (0 to 255), stores it at fNext and
// returns it. kNext and fNext are the cursors after the word, already wrapped.
inline std::uint32_t CompleteWord(std::uint32_t c, std::uint32_t feedbackIndex,
                                  std::uint32_t keyIndex, const std::uint8_t* kNext,
                                  std::uint8_t* fNext) {
    // The lookups run on into the overhang; they never wrap. (Offsets in
    // size_t, so that they fold into the address.)
    const std::uint32_t next = c ^ LoadWord(fNext + 4 * std::size_t{feedbackIndex}) ^
                               LoadWord(kNext + 4 * std::size_t{keyIndex});
    StoreWord(fNext, next);
    return next;
}

// The word transform's step after the output: for a word with input x and
// kx = x ^ the key-table word at the key cursor, whose output is cur ^ kx.
//
// Each word's feedback depends on the one before, so a run of words is one
// dependency chain through cur. The indexes are p0 ^ c1 and p2 ^ c3, bytes 0
// and 2 of (c >> 8) ^ p for the plaintext p and ciphertext c; they are formed
// from cur with one XOR, the terms that do not depend on it beside the chain.
template <bool Encrypt>
inline std::uint32_t FeedbackStep(std::uint32_t cur, std::uint32_t x, std::uint32_t kx,
                                  const std::uint8_t* kNext, std::uint8_t* fNext) {
    if constexpr (Encrypt) {
        // c = cur ^ kx, p = x: the indexes are bytes 1 and 3 of c ^ (x << 8).
        const std::uint32_t z = cur ^ (kx ^ (x << 8));
        return CompleteWord(cur ^ kx, (z >> 8) & 0xFFu, z >> 24, kNext, fNext);
    } else {
        // c = x, p = cur ^ kx: the indexes are bytes 0 and 2 of (x >> 8) ^ p.
        const std::uint32_t z = cur ^ (kx ^ (x >> 8));
        return CompleteWord(x, z & 0xFFu, (z >> 16) & 0xFFu, kNext, fNext);
    }
}

}  // namespace veltrano

#endif
