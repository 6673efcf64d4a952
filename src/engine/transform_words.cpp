// The word transform: the cipher's core step over whole words from phase 0.
#include "engine.h"
#include "words.h"

namespace veltrano {
namespace {

// Word positions are kept as byte offsets so lookups need no scaling.
template <bool Encrypt>
void RunWords(KeyStream& ks, const std::uint8_t* in, std::uint8_t* out, std::int32_t count) {
    const std::uint8_t* const K = ks.keyTable;
    std::uint8_t* const F = ks.feedbackTable;
    const std::uint32_t keyRing = static_cast<std::uint32_t>(ks.keyRingEnd - K);
    std::uint32_t k = static_cast<std::uint32_t>(ks.keyCursor - K);
    std::uint32_t f = static_cast<std::uint32_t>(ks.feedbackCursor - F);
    std::uint32_t cur = LoadWord(F + f);

    for (std::int32_t j = 0; j < count; ++j) {
        // Read the input word before writing its output: in place is allowed.
        const std::uint32_t x = LoadWord(in);
        const std::uint32_t y = cur ^ LoadWord(K + k) ^ x;
        StoreWord(out, y);
        in += 4;
        out += 4;

        k += 4;
        if (k == keyRing) k = 0;
        f = (f + 4) & (kFeedbackRingBytes - 1);

        const std::uint32_t p = Encrypt ? x : y;
        const std::uint32_t c = Encrypt ? y : x;
        const std::uint32_t b = (c >> 8) ^ p;
        // The lookups run on into the overhang; they never wrap.
        cur = c ^ LoadWord(F + f + 4 * (b & 0xFFu)) ^ LoadWord(K + k + 4 * ((b >> 16) & 0xFFu));
        StoreWord(F + f, cur);
    }

    ks.keyCursor = ks.keyTable + k;
    ks.feedbackCursor = F + f;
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
