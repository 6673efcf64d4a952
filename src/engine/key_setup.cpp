// Key setup: two passes of the mixing generator turn a key into the key
// table and the feedback table.
#include <cstring>

#include "engine.h"
#include "memory.h"
#include "mix_division.h"

namespace veltrano {
namespace {

constexpr std::uint32_t kScale = 1'000'000'000;

// Brings the accumulator below the scale. After any addition it is at most
// kScale + 510 * 4096, so one division is enough, but the loop states the rule.
inline std::uint32_t Reduce(std::uint32_t acc) {
    while (acc >= kScale) acc /= 10;
    return acc;
}

// acc < kScale, so (kScale - acc) * acc * 4 is at most 10^18 and the
// quotient at most kScale. The factor 4 cancels into the divisor.
inline std::uint32_t LogisticStep(std::uint32_t acc) {
    return DivideByQuarterBillion(std::uint64_t{kScale - acc} * acc);
}

}  // namespace

std::int64_t KeyTableSize(std::int32_t keyLength) {
    if (keyLength <= 0) return -1;
    // In 64 bits: 4 * ceil(keyLength / 4) + 1536 overflows 32 bits for the
    // largest key lengths.
    const std::int64_t size = 4 * ((std::int64_t{keyLength} + 3) / 4) + kFeedbackTableBytes;
    return size <= INT32_MAX ? size : -1;
}

void LogisticMix(const std::uint8_t* src, std::uint8_t* dst, std::int32_t count) {
    const std::size_t n = static_cast<std::size_t>(count);
    std::memset(dst, 0, n);
    std::uint32_t acc = static_cast<std::uint32_t>(kMixStart);
    std::uint8_t inputSum = 0;
    std::uint8_t outputSum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        acc += ((i & 0xFFu) + src[i]) * 256u;
        acc = LogisticStep(Reduce(acc));
        dst[i] = static_cast<std::uint8_t>(dst[i] + acc + inputSum);
        inputSum = static_cast<std::uint8_t>(inputSum + src[i]);
        acc += (std::uint32_t{dst[i]} + inputSum) * 4096u;
        acc = LogisticStep(Reduce(acc));
        // Mirrored contribution; for the middle byte of an odd count this
        // lands on dst[i] itself, after the forward one.
        std::uint8_t& mirror = dst[n - 1 - i];
        mirror = static_cast<std::uint8_t>(mirror + acc + outputSum);
        outputSum = static_cast<std::uint8_t>(outputSum + dst[i]);
    }
}

std::int32_t InitKeyStream(KeyStream& ks, const std::uint8_t* key, std::int32_t keyLength) {
    if (keyLength <= 0) return kInitBadKeyLength;
    const std::int64_t tableSize = KeyTableSize(keyLength);
    if (tableSize < 0) return kInitNoMemory;  // no table of that size can exist
    const std::size_t keySize = static_cast<std::size_t>(tableSize);
    const std::size_t feedbackSize = kFeedbackTableBytes;
    const std::size_t scratchSize = keySize;  // the larger of the two, always

    auto* keyTable = static_cast<std::uint8_t*>(AllocateBlock(keySize));
    auto* feedbackTable = static_cast<std::uint8_t*>(AllocateBlock(feedbackSize));
    auto* scratch = static_cast<std::uint8_t*>(AllocateBlock(scratchSize));
    if (keyTable == nullptr || feedbackTable == nullptr || scratch == nullptr) {
        // Nothing has been written to them yet, but release them the one way.
        ReleaseSecretBlock(keyTable, keySize);
        ReleaseSecretBlock(feedbackTable, feedbackSize);
        ReleaseSecretBlock(scratch, scratchSize);
        return kInitNoMemory;
    }
    LockBlock(keyTable, keySize);
    LockBlock(feedbackTable, feedbackSize);

    // The length goes in ahead of the key, so keys that differ only by
    // trailing zero bytes give different tables.
    std::memset(scratch, 0, scratchSize);
    const auto length = static_cast<std::uint32_t>(keyLength);
    for (int b = 0; b < 4; ++b) scratch[b] = static_cast<std::uint8_t>(length >> (8 * b));
    std::memcpy(scratch + 4, key, static_cast<std::size_t>(keyLength));
    LogisticMix(scratch, keyTable, static_cast<std::int32_t>(keySize));

    SecureWipe(scratch, scratchSize);
    std::memcpy(scratch, keyTable, feedbackSize);
    LogisticMix(scratch, feedbackTable, kFeedbackTableBytes);

    // The scratch buffer now holds the key table's first bytes.
    ReleaseSecretBlock(scratch, scratchSize);

    ks.keyTable = keyTable;
    ks.feedbackTable = feedbackTable;
    ks.keyCursor = keyTable;
    ks.feedbackCursor = feedbackTable;
    ks.keyRingEnd = keyTable + keySize - kOverhangBytes;
    ks.feedbackRingEnd = feedbackTable + kFeedbackRingBytes;
    ks.pendingCipher = 0;
    ks.indexLow = 0;
    ks.indexHigh = 0;
    return kInitOk;
}

std::int32_t CopyKeyStream(KeyStream& copy, const KeyStream& source) {
    const std::size_t keySize =
        static_cast<std::size_t>(source.keyRingEnd - source.keyTable) + kOverhangBytes;
    const std::size_t feedbackSize = kFeedbackTableBytes;
    auto* keyTable = static_cast<std::uint8_t*>(AllocateBlock(keySize));
    auto* feedbackTable = static_cast<std::uint8_t*>(AllocateBlock(feedbackSize));
    if (keyTable == nullptr || feedbackTable == nullptr) {
        ReleaseSecretBlock(keyTable, keySize);
        ReleaseSecretBlock(feedbackTable, feedbackSize);
        return kInitNoMemory;
    }
    LockBlock(keyTable, keySize);
    LockBlock(feedbackTable, feedbackSize);
    std::memcpy(keyTable, source.keyTable, keySize);
    std::memcpy(feedbackTable, source.feedbackTable, feedbackSize);

    copy = source;  // the word in progress too
    copy.keyTable = keyTable;
    copy.feedbackTable = feedbackTable;
    copy.keyCursor = keyTable + (source.keyCursor - source.keyTable);
    copy.feedbackCursor = feedbackTable + (source.feedbackCursor - source.feedbackTable);
    copy.keyRingEnd = keyTable + (source.keyRingEnd - source.keyTable);
    copy.feedbackRingEnd = feedbackTable + kFeedbackRingBytes;
    return kInitOk;
}

void ClearKeyStream(KeyStream& ks) {
    if (ks.keyTable != nullptr)
        ReleaseSecretBlock(ks.keyTable,
                           static_cast<std::size_t>(ks.keyRingEnd - ks.keyTable) + kOverhangBytes);
    if (ks.feedbackTable != nullptr)
        ReleaseSecretBlock(ks.feedbackTable,
                           static_cast<std::size_t>(ks.feedbackRingEnd - ks.feedbackTable) +
                               kOverhangBytes);
    SecureWipe(&ks, sizeof ks);
}

}  // namespace veltrano
