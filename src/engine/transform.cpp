// The cut at words, done once for every caller: the primitives take 32-bit
// counts and the word transform only phase 0, while requests come at any
// phase and of any length.
#include <algorithm>

#include "engine.h"

namespace veltrano {
namespace {

// Words per call of a primitive: a multiple of four bytes that fits its
// signed 32-bit count, so every piece but the last ends at phase 0.
constexpr std::size_t kPieceWords = std::size_t{1} << 28;

std::int32_t Count(std::size_t n) { return static_cast<std::int32_t>(n); }

}  // namespace

void Transform(KeyStream& ks, const std::uint8_t* input, std::uint8_t* output, std::size_t count,
               Direction direction) {
    const WordSplit split = SplitAtWord(Phase(ks), count);
    TransformBytes(ks, input, output, Count(split.headCount), direction);
    input += split.headCount;
    output += split.headCount;
    for (std::size_t words = split.wordCount; words > 0;) {
        const std::size_t piece = std::min(words, kPieceWords);
        TransformWords(ks, input, output, Count(piece), direction);
        input += 4 * piece;
        output += 4 * piece;
        words -= piece;
    }
    TransformBytes(ks, input, output, Count(split.tailCount), direction);
}

void TransformPair(const ByteRun& first, const ByteRun& second, Direction direction) {
    const WordSplit a = SplitAtWord(Phase(*first.stream), first.count);
    const WordSplit b = SplitAtWord(Phase(*second.stream), second.count);
    TransformBytes(*first.stream, first.input, first.output, Count(a.headCount), direction);
    TransformBytes(*second.stream, second.input, second.output, Count(b.headCount), direction);
    const std::uint8_t* inA = first.input + a.headCount;
    const std::uint8_t* inB = second.input + b.headCount;
    std::uint8_t* outA = first.output + a.headCount;
    std::uint8_t* outB = second.output + b.headCount;
    for (std::size_t wordsA = a.wordCount, wordsB = b.wordCount; wordsA > 0 || wordsB > 0;) {
        const std::size_t pieceA = std::min(wordsA, kPieceWords);
        const std::size_t pieceB = std::min(wordsB, kPieceWords);
        TransformWordPair({first.stream, inA, outA, Count(pieceA), direction},
                          {second.stream, inB, outB, Count(pieceB), direction});
        inA += 4 * pieceA;
        outA += 4 * pieceA;
        wordsA -= pieceA;
        inB += 4 * pieceB;
        outB += 4 * pieceB;
        wordsB -= pieceB;
    }
    TransformBytes(*first.stream, inA, outA, Count(a.tailCount), direction);
    TransformBytes(*second.stream, inB, outB, Count(b.tailCount), direction);
}

}  // namespace veltrano
