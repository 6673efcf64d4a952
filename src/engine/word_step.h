// The feedback step that both transforms share, and the walk of the two
// cursors round their rings.
#ifndef VELTRANO_ENGINE_WORD_STEP_H
#define VELTRANO_ENGINE_WORD_STEP_H

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "engine.h"
#include "load_store.h"

namespace veltrano {

// The loops below are one dependency chain a word, and the optimiser does
// not weigh that chain. These two return their argument unchanged but hide
// how it was formed, so that the code keeps the shape written. Without them
// clang regroups the XORs that feed the indexes (three on the chain instead
// of one) and folds an index's scaling into a shift and a mask, and gcc may
// XOR the two lookups together before the term that was ready long before;
// each costs a cycle a word.
template <typename T>
inline T KeepAsFormed(T v) {
#if defined(__GNUC__)
    __asm__("" : "+r"(v));
#endif
    return v;
}

// For the cursors inside a segment: clang derives them and the data pointers
// from one loop counter, and then adds the table base to each lookup's
// address on the chain. gcc keeps them apart by itself, and for it the
// barrier only adds register copies.
inline std::uint8_t* KeepCursor(std::uint8_t* cursor) {
#if defined(__clang__)
    __asm__("" : "+r"(cursor));
#endif
    return cursor;
}

// A cursor that has just left a word, set back to its table's start if that
// word was the last of its ring: the cursors wrap only at word boundaries.
inline std::uint8_t* WrapAtRingEnd(std::uint8_t* cursor, const std::uint8_t* ringEnd,
                                   std::uint8_t* table) {
    return cursor == ringEnd ? table : cursor;
}

// The words that the cursors can take before one of them wraps, the one that
// reaches its ring end included: 1 or more.
inline std::int32_t WordsBeforeRingEnd(const std::uint8_t* k, const std::uint8_t* keyRingEnd,
                                       const std::uint8_t* f,
                                       const std::uint8_t* feedbackRingEnd) {
    return static_cast<std::int32_t>(std::min(static_cast<std::size_t>(keyRingEnd - k),
                                              static_cast<std::size_t>(feedbackRingEnd - f)) /
                                     4);
}

// Completes a word with ciphertext c: forms the next feedback word from c and
// the word's feedback and key indexes (0 to 255), stores it at fNext and
// returns it. kNext and fNext are the cursors after the word, already wrapped.
inline std::uint32_t CompleteWord(std::uint32_t c, std::size_t feedbackIndex,
                                  std::size_t keyIndex, const std::uint8_t* kNext,
                                  std::uint8_t* fNext) {
    // The lookups run on into the overhang; they never wrap. Each index is a
    // register that the address scales. Decrypting, the key index (bits 16
    // to 23) takes one step more than the feedback index (bits 0 to 7), so c
    // meets the feedback word first and the key word's XOR ends the chain.
    const std::uint32_t fed =
        KeepAsFormed(c ^ LoadWord(fNext + 4 * KeepAsFormed(feedbackIndex)));
    const std::uint32_t next = fed ^ LoadWord(kNext + 4 * KeepAsFormed(keyIndex));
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
        const std::size_t z = cur ^ KeepAsFormed(kx ^ (x << 8));
        return CompleteWord(cur ^ kx, (z >> 8) & 0xFFu, z >> 24, kNext, fNext);
    } else {
        // c = x, p = cur ^ kx: the indexes are bytes 0 and 2 of (x >> 8) ^ p.
        const std::size_t z = cur ^ KeepAsFormed(kx ^ (x >> 8));
        return CompleteWord(x, z & 0xFFu, (z >> 16) & 0xFFu, kNext, fNext);
    }
}

// One whole word with input at in and output at out, key cursor kAt, and
// kNext and fNext the cursors after it: returns the next feedback word. The
// input word is read before the output is written, so in place is allowed.
template <bool Encrypt>
inline std::uint32_t TransformWord(std::uint32_t cur, const std::uint8_t* in, std::uint8_t* out,
                                   const std::uint8_t* kAt, const std::uint8_t* kNext,
                                   std::uint8_t* fNext) {
    const std::uint32_t x = LoadWord(in);
    const std::uint32_t kx = LoadWord(kAt) ^ x;
    StoreWord(out, cur ^ kx);
    return FeedbackStep<Encrypt>(cur, x, kx, kNext, fNext);
}

// Takes count words (1 or more) of a stream whose cursors k and f stand at
// word starts: calls step(k, kNext, fNext) for each word, kNext and fNext
// being the cursors after it, wrapped, and leaves k and f after the last.
//
// The run is cut into segments that end at the nearer ring end: inside a
// segment the cursors only move on, and the one word that wraps a cursor is
// taken on its own, so no word tests a ring end.
template <typename Step>
inline void WalkWords(const KeyStream& ks, std::uint8_t*& k, std::uint8_t*& f,
                      std::int32_t count, Step&& step) {
    std::uint8_t* const keyTable = ks.keyTable;
    std::uint8_t* const feedbackTable = ks.feedbackTable;
    const std::uint8_t* const keyRingEnd = ks.keyRingEnd;
    const std::uint8_t* const feedbackRingEnd = ks.feedbackRingEnd;
    std::uint8_t* kAt = k;
    std::uint8_t* fAt = f;
    for (;;) {
        const std::int32_t inner =
            std::min(count, WordsBeforeRingEnd(kAt, keyRingEnd, fAt, feedbackRingEnd) - 1);
        for (std::int32_t i = 0; i < inner; ++i) {
            std::uint8_t* const kNext = KeepCursor(kAt + 4);
            std::uint8_t* const fNext = KeepCursor(fAt + 4);
            step(kAt, kNext, fNext);
            kAt = kNext;
            fAt = fNext;
        }
        count -= inner;
        if (count == 0) break;

        std::uint8_t* const kNext = WrapAtRingEnd(kAt + 4, keyRingEnd, keyTable);
        std::uint8_t* const fNext = WrapAtRingEnd(fAt + 4, feedbackRingEnd, feedbackTable);
        step(kAt, kNext, fNext);
        kAt = kNext;
        fAt = fNext;
        if (--count == 0) break;
    }
    k = kAt;
    f = fAt;
}

}  // namespace veltrano

#endif
