// What two messages under one key reveal, as the README's "Key reuse" states
// it: equal key streams up to the first word where the messages differ, so
// the common start (to the byte) and that word's XOR show; after it the key
// streams part, except where the XOR leaves both index byte pairs alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "one_shot.h"
#include "support.h"
#include "veltrano.hpp"

namespace {

using veltrano::test::Bytes;
using veltrano::test::OneShot;

const Bytes kKey = veltrano::test::FromString("one key, two messages");

std::uint32_t Word(const Bytes& b, std::size_t i) {
    return static_cast<std::uint32_t>(b[4 * i]) | static_cast<std::uint32_t>(b[4 * i + 1]) << 8 |
           static_cast<std::uint32_t>(b[4 * i + 2]) << 16 | static_cast<std::uint32_t>(b[4 * i + 3]) << 24;
}

TEST(KeyReuse, TheCommonStartAndTheFirstDifferingWordsXorShowNothingAfter) {
    // The second message is the first with one byte changed at `at`, so the
    // two are equal again right after it: the ciphertexts must not show that.
    struct Row {
        std::size_t at;
        std::uint8_t flip;
    };
    const Row rows[] = {{0, 0x01}, {1, 0x80}, {2, 0x20}, {3, 0xff}, {4, 0x01},
                        {13, 0x20}, {510, 0x04}, {1023, 0x10}, {4095, 0x01}};
    const std::size_t size = 6000;  // past the feedback ring's 128 words, twice over
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "changed byte " << row.at);
        const Bytes p = veltrano::test::PatternBytes(size, static_cast<std::uint32_t>(row.at));
        Bytes q = p;
        q[row.at] ^= row.flip;
        const Bytes c = OneShot(kKey, p), d = OneShot(kKey, q);
        const std::size_t w = row.at / 4;
        // Up to the first differing word: the same key stream, so every
        // ciphertext byte differs exactly where the plaintext does.
        for (std::size_t i = 0; i < 4 * (w + 1); ++i)
            ASSERT_EQ(c[i] ^ d[i], p[i] ^ q[i]) << "byte " << i;
        // After it the key streams part for good: every later word differs,
        // though the plaintexts are equal there.
        std::size_t equalWords = 0;
        for (std::size_t i = w + 1; i < size / 4; ++i) equalWords += Word(c, i) == Word(d, i);
        EXPECT_EQ(equalWords, 0u);
    }
}

TEST(KeyReuse, AnXorThatKeepsTheIndexBytePairsShowsTheNextWordToo) {
    // A word's two table lookups are chosen by byte 0 XOR byte 1 and byte 2
    // XOR byte 3 of plaintext and key word. A change that flips the same bits
    // in bytes 0 and 1 (or 2 and 3) keeps both, so the next key words differ
    // by exactly the first XOR; a change that does not, parts the streams.
    struct Row {
        std::uint32_t delta;  // plaintext XOR of the first differing word
        bool nextShows;
    };
    const Row rows[] = {{0x0000'0101, true},  {0x2020'0000, true}, {0x0404'8080, true},
                        {0x0000'0100, false}, {0x0000'0001, false}, {0x0102'0000, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << "delta 0x" << row.delta);
        const Bytes p = veltrano::test::PatternBytes(64, 9);
        Bytes q = p;
        const std::size_t w = 3;
        for (int b = 0; b < 4; ++b) q[4 * w + b] ^= static_cast<std::uint8_t>(row.delta >> (8 * b));
        const Bytes c = OneShot(kKey, p), d = OneShot(kKey, q);
        EXPECT_EQ(Word(c, w) ^ Word(d, w), row.delta);
        // The plaintexts are equal from word w + 1 on.
        EXPECT_EQ((Word(c, w + 1) ^ Word(d, w + 1)) == row.delta, row.nextShows);
        // Here the next difference, delta itself, changes byte 1 or byte 3,
        // and so the lookups: the streams part after at most one word more.
        for (std::size_t i = w + 2; i < 16; ++i) EXPECT_NE(Word(c, i), Word(d, i)) << "word " << i;
    }
}

}  // namespace
