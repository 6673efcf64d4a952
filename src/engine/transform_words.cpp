// The word transform: the cipher's core step over whole words from phase 0.
// State stays in locals; the record is written at the end.
#include "engine.h"
#include "load_store.h"
#include "word_step.h"

namespace veltrano {
namespace {

template <bool Encrypt>
void RunWords(KeyStream& ks, const std::uint8_t* in, std::uint8_t* out, std::int32_t count) {
    std::uint8_t* k = ks.keyCursor;
    std::uint8_t* f = ks.feedbackCursor;
    std::uint32_t cur = LoadWord(f);
    WalkWords(ks, k, f, count,
              [&](const std::uint8_t* kAt, const std::uint8_t* kNext, std::uint8_t* fNext) {
                  cur = TransformWord<Encrypt>(cur, in, out, kAt, kNext, fNext);
                  in += 4;
                  out += 4;
              });
    ks.keyCursor = k;
    ks.feedbackCursor = f;
}

}  // namespace

void TransformWords(KeyStream& ks, const std::uint8_t* input, std::uint8_t* output,
                    std::int32_t wordCount, Direction direction) {
    if (wordCount <= 0) return;
    if (direction != kDecrypt)
        RunWords<true>(ks, input, output, wordCount);
    else
        RunWords<false>(ks, input, output, wordCount);
}

}  // namespace veltrano
