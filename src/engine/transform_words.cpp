// The word transform: the cipher's core step over whole words from phase 0.
//
// The run is cut into segments that end at the nearer ring end: inside a
// segment the cursors only move on, and the one word that wraps a cursor is
// taken on its own. State stays in locals; the record is written at the end.
#include <algorithm>
#include <cstddef>

#include "engine.h"
#include "word_step.h"
#include "words.h"

namespace veltrano {
namespace {

// One word from the key cursor k; kNext and fNext are the cursors after it.
template <bool Encrypt>
inline std::uint32_t Word(std::uint32_t cur, const std::uint8_t* in, std::uint8_t* out,
                          const std::uint8_t* k, const std::uint8_t* kNext, std::uint8_t* fNext) {
    // Read the input word before writing its output: in place is allowed.
    const std::uint32_t x = LoadWord(in);
    const std::uint32_t kx = LoadWord(k) ^ x;
    StoreWord(out, cur ^ kx);
    return FeedbackStep<Encrypt>(cur, x, kx, kNext, fNext);
}

template <bool Encrypt>
void RunWords(KeyStream& ks, const std::uint8_t* in, std::uint8_t* out, std::int32_t count) {
    std::uint8_t* const keyTable = ks.keyTable;
    std::uint8_t* const feedbackTable = ks.feedbackTable;
    const std::uint8_t* const keyRingEnd = ks.keyRingEnd;
    const std::uint8_t* const feedbackRingEnd = ks.feedbackRingEnd;
    std::uint8_t* k = ks.keyCursor;
    std::uint8_t* f = ks.feedbackCursor;
    std::uint32_t cur = LoadWord(f);

    for (;;) {
        // The words that cannot reach a ring end, then the one that does.
        const auto toEnd = static_cast<std::int32_t>(
            std::min(static_cast<std::size_t>(keyRingEnd - k),
                     static_cast<std::size_t>(feedbackRingEnd - f)) / 4);
        const std::int32_t inner = std::min(count, toEnd - 1);
        for (const std::uint8_t* const innerEnd = in + 4 * inner; in != innerEnd;) {
            k += 4;
            f += 4;
            cur = Word<Encrypt>(cur, in, out, k - 4, k, f);
            in += 4;
            out += 4;
        }
        count -= inner;
        if (count == 0) break;

        std::uint8_t* const kNext = k + 4 == keyRingEnd ? keyTable : k + 4;
        std::uint8_t* const fNext = f + 4 == feedbackRingEnd ? feedbackTable : f + 4;
        cur = Word<Encrypt>(cur, in, out, k, kNext, fNext);
        in += 4;
        out += 4;
        k = kNext;
        f = fNext;
        if (--count == 0) break;
    }

    ks.keyCursor = k;
    ks.feedbackCursor = f;
}

}  // namespace

void TransformWords(KeyStream& ks, const std::uint8_t* input, std::uint8_t* output,
                    std::int32_t wordCount, int direction) {
    if (wordCount <= 0) return;
    if (direction != 0)
        RunWords<true>(ks, input, output, wordCount);
    else
        RunWords<false>(ks, input, output, wordCount);
}

}  // namespace veltrano
