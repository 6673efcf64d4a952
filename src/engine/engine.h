// The cipher engine: one key stream's state and the operations on it.
//
// A key stream is a key table and a feedback table built from a key, two
// byte cursors that run round each table's ring, and the state of a word in
// progress. Stream byte i is byte (i mod 4) of little-endian word (i div 4).
//
// Order of calls on one record: InitKeyStream, then any mix of the
// transforms, then ClearKeyStream. Callers run a request through Transform
// (or TransformPair for two records), which cuts it at words for the two
// primitives beneath: TransformBytes (any phase) and TransformWords (phase 0
// only). Calls on one record must not overlap in time; calls on different
// records are independent.
#ifndef VELTRANO_ENGINE_ENGINE_H
#define VELTRANO_ENGINE_ENGINE_H

#include <cstddef>
#include <cstdint>

namespace veltrano {

// Which way a transform runs: the C++ interface's veltrano::Direction, which
// veltrano.hpp defines for its users with the enumerators decrypt (0) and
// encrypt (1). The engine sits below that header, so it declares the type
// with its underlying type and names the two values itself; the C++ face
// checks at compile time that both agree. The transforms take any value but
// kDecrypt as encryption.
enum class Direction : int;
inline constexpr Direction kDecrypt = static_cast<Direction>(0);
inline constexpr Direction kEncrypt = static_cast<Direction>(1);

// The mixing generator's start value. Every table, and so every ciphertext,
// depends on it: two builds read each other's output only if they share it.
// The build defines it from its one source, VELTRANO_MIX_START in
// cmake/VeltranoOptions.cmake, so no default here can drift from that.
#ifndef VELTRANO_MIX_START
#error "VELTRANO_MIX_START is not defined: build through CMake (python/setup.py does)"
#endif
inline constexpr std::int64_t kMixStart = VELTRANO_MIX_START;
static_assert(kMixStart >= 0 && kMixStart <= 999'999'999,
              "the mixing start value must lie in 0 to 999,999,999");

// Each table is a ring followed by this many bytes (256 words) that only the
// index lookups reach, so a cursor plus an 8-bit word index never wraps.
inline constexpr std::int32_t kOverhangBytes = 1024;
inline constexpr std::int32_t kFeedbackRingBytes = 512;
inline constexpr std::int32_t kFeedbackTableBytes = kFeedbackRingBytes + kOverhangBytes;

// All fields zero means empty. A record is live from a successful
// InitKeyStream until ClearKeyStream.
struct KeyStream {
    std::uint8_t* keyTable;
    std::uint8_t* feedbackTable;
    std::uint8_t* keyCursor;
    std::uint8_t* feedbackCursor;
    std::uint8_t* keyRingEnd;       // one past the key ring
    std::uint8_t* feedbackRingEnd;  // one past the feedback ring
    // A word in progress: its ciphertext bytes so far, its feedback index
    // (p0 ^ c1) and its key index (p2 ^ c3), as far as they are formed.
    std::uint32_t pendingCipher;
    std::uint8_t indexLow;
    std::uint8_t indexHigh;
};

// Results of InitKeyStream.
inline constexpr std::int32_t kInitOk = 0;
inline constexpr std::int32_t kInitBadKeyLength = -1;
inline constexpr std::int32_t kInitNoMemory = -2;

// Size in bytes of the key table for a key of keyLength bytes, or -1 when
// keyLength is 0 or less or the size does not fit a signed 32-bit count.
std::int64_t KeyTableSize(std::int32_t keyLength);

// Builds a live record at the first byte of its stream from keyLength key
// bytes (any values, NUL included). Returns kInitOk, kInitBadKeyLength or
// kInitNoMemory. The record is written only on success, and whatever it held
// is neither read nor released.
std::int32_t InitKeyStream(KeyStream& ks, const std::uint8_t* key, std::int32_t keyLength);

// The mixing generator: fills count bytes of dst from count bytes of src.
// src is only read; the two must not overlap; count is 1 or more.
void LogisticMix(const std::uint8_t* src, std::uint8_t* dst, std::int32_t count);

// Makes copy a second live record with tables of its own, equal to
// source's, at source's position: the two then run on independently. For a
// key set up once and used for many streams. Returns kInitOk or
// kInitNoMemory; copy is written only on success, and whatever it held is
// neither read nor released. source is only read.
std::int32_t CopyKeyStream(KeyStream& copy, const KeyStream& source);

// Wipes both tables over their whole length, frees them and empties the
// record. Harmless on an empty record, any number of times.
void ClearKeyStream(KeyStream& ks);

// The phase: the stream's position inside its current word, 0 to 3.
inline std::uint32_t Phase(const KeyStream& ks) {
    return static_cast<std::uint32_t>(ks.feedbackCursor - ks.feedbackTable) & 3u;
}

// How a run of length bytes from a phase goes to the transforms: head bytes
// (TransformBytes) that complete the word in progress, whole words
// (TransformWords, at phase 0), then the tail bytes after them. A run too
// short to complete its word is all head.
struct WordSplit {
    std::size_t headCount;
    std::size_t wordCount;
    std::size_t tailCount;
};
constexpr WordSplit SplitAtWord(std::uint32_t phase, std::size_t length) {
    const std::size_t toWord = (4 - phase) & 3u;
    const std::size_t head = toWord < length ? toWord : length;
    return {head, (length - head) / 4, (length - head) % 4};
}

// Transforms wordCount little-endian words (4 * wordCount bytes) from phase
// 0; the stream stays at phase 0. A wordCount of 0 or less reads and writes
// nothing, the record included. Buffers need no alignment. In place (input == output) is
// supported; partly overlapping ranges are not.
void TransformWords(KeyStream& ks, const std::uint8_t* input, std::uint8_t* output,
                    std::int32_t wordCount, Direction direction);

// Transforms count bytes from any phase, with exactly the bytes, feedback
// words and cursors that TransformWords gives at the same positions, so a
// stream may be cut into calls anywhere. A count of 0 or less reads and
// writes nothing, the record included. In place (input == output) is
// supported; partly overlapping ranges are not.
void TransformBytes(KeyStream& ks, const std::uint8_t* input, std::uint8_t* output,
                    std::int32_t count, Direction direction);

// One record's run for TransformWordPair: what TransformWords takes.
struct WordRun {
    KeyStream* stream;
    const std::uint8_t* input;
    std::uint8_t* output;
    std::int32_t wordCount;
    Direction direction;
};

// Two runs of TransformWords on two different live records at phase 0, in
// one loop: each word's feedback chain is independent of the other record's,
// so the processor overlaps them. Byte for byte and record for record the
// same as the two separate calls, in either order; counts of 0 or less and
// the directions are taken per run as TransformWords takes them. The two
// records and their four buffers must not overlap one another, except that
// a run may be in place.
void TransformWordPair(const WordRun& first, const WordRun& second);

// Transforms count bytes from any phase, of any length: the head bytes that
// complete the word in progress, the whole words, then the tail, as
// SplitAtWord cuts them, each through its primitive (runs longer than the
// primitives' 32-bit counts go in pieces of whole words). The same bytes and
// record as TransformBytes over the whole, at the word transform's speed.
// In place (input == output) is supported; partly overlapping ranges are
// not.
void Transform(KeyStream& ks, const std::uint8_t* input, std::uint8_t* output, std::size_t count,
               Direction direction);

// One record's run for TransformPair: what Transform takes.
struct ByteRun {
    KeyStream* stream;
    const std::uint8_t* input;
    std::uint8_t* output;
    std::size_t count;
};

// Two runs of Transform on two different live records, in one direction:
// each one's head, then their whole words side by side in TransformWordPair,
// then each one's tail. Byte for byte and record for record the same as the
// two separate calls. The overlap rules are TransformWordPair's.
void TransformPair(const ByteRun& first, const ByteRun& second, Direction direction);

}  // namespace veltrano

#endif
