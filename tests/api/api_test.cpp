// The exports for slots and one-shot buffers: result codes, the slot state
// machine, and the same bytes whichever way a message goes through.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <random>

#include "one_shot.h"
#include "support.h"
#include "veltrano.h"
#include "version.h"

namespace {

using veltrano::test::AllocTracker;
using veltrano::test::Bytes;
using veltrano::test::OneShot;

// Checks the exported calls against one another, with the one-shot output for a key and message as
// the reference. The slot tests create a stream, pass the message through it in pieces and expect
// those same bytes. A slot keeps its position between calls, so pieces must go in message order,
// and going back to the start takes a new create. Slots outlive a single test, so the fixture
// empties them afterwards. Other tests pin result codes and strings, count allocations and watch
// the bytes around an output buffer.
const Bytes kKey = veltrano::test::FromString(std::string("api key\0after NUL", 17));
constexpr std::int32_t kKeyLength = 17;  // the NUL and what follows it count

// Each name keeps its number: hosts compiled against veltrano.h, and the
// bindings that spell the numbers out, depend on them.
static_assert(VELTRANO_OK == 0);
static_assert(VELTRANO_SLOT_OUT_OF_RANGE == -1);
// A number is only unique within one call: -2 is a failed key setup from create but an empty slot
// from encrypt or decrypt, so a host has to read it together with the call that gave it.
static_assert(VELTRANO_SLOT_KEY_SETUP_FAILED == -2);
static_assert(VELTRANO_SLOT_EMPTY == -2);
static_assert(VELTRANO_KEY_SETUP_FAILED == -1);
static_assert(VELTRANO_FILE_INPUT_NOT_OPENED == -1);
static_assert(VELTRANO_FILE_OUTPUT_NOT_OPENED == -2);
static_assert(VELTRANO_FILE_KEY_SETUP_FAILED == -3);
static_assert(VELTRANO_FILE_NO_MEMORY == -3);
static_assert(VELTRANO_FILE_IO_FAILED == -4);

// Streams data through a slot in pieces of the given lengths (the last
// piece takes what is left).
Bytes ThroughSlot(std::int32_t slot, const Bytes& data, const std::vector<std::size_t>& pieces,
                  bool encrypt = true) {
    // Sized up front because each call writes at the same offset it reads from. Empty data gives
    // an empty result without any call on the slot.
    Bytes out(data.size());
    std::size_t at = 0;
    for (std::size_t i = 0; at < data.size(); ++i) {
        // Clamping lets a caller list more than the data holds. When the list runs out, the rest
        // goes in one call: the ten pieces 2, 10, 1, 4, 3, 61, 5, 7, 100, 9 cover 202 of 613
        // bytes, and an eleventh call takes 411.
        const std::size_t n =
            i < pieces.size() ? std::min(pieces[i], data.size() - at) : data.size() - at;
        const auto len = static_cast<std::int32_t>(n);
        const std::int32_t rc =
            encrypt ? Veltrano_EncryptionS(data.data() + at, out.data() + at, len, slot)
                    : Veltrano_DecryptionS(data.data() + at, out.data() + at, len, slot);
        // EXPECT and not ASSERT, since ASSERT needs a function returning void. After a failure the
        // loop still advances, so it ends.
        EXPECT_EQ(rc, VELTRANO_OK);
        at += n;
    }
    return out;
}

class Slots : public testing::Test {
protected:
    // Runs after each slot test, including one that stopped at a failed ASSERT, so no held stream
    // reaches the next test. Slots that were never created can be released too, which is why the
    // loop needs no record of those in use.
    void TearDown() override {
        for (std::int32_t s = 0; s < VELTRANO_SLOT_COUNT; ++s) Veltrano_ReleaseKeyStream(s);
    }
    // A failed ASSERT here returns from this helper only; the calling test is marked failed but
    // carries on.
    static void Create(std::int32_t slot, const Bytes& key = kKey) {
        ASSERT_EQ(Veltrano_CreateKeyStream(key.data(), static_cast<std::int32_t>(key.size()), slot),
                  VELTRANO_OK);
    }
};

// The number is the project's (version.h, from project()); the wording is
// pinned here.
TEST(Version, StringsArePinnedAndStable) {
    EXPECT_STREQ(Veltrano_GetVersion(), "Veltrano-w Version " VELTRANO_VERSION_SHORT);
    EXPECT_STREQ(Veltrano_GetDevelopmentVersion(), "Veltrano-w Ver" VELTRANO_VERSION_SHORT);
    EXPECT_STREQ(Veltrano_GetCopyright(), "Copyright (C) 2026 The Veltrano developers");
    // EXPECT_EQ on C strings compares addresses, not text, so these three lines require repeated
    // calls to return the same pointer.
    EXPECT_EQ(Veltrano_GetVersion(), Veltrano_GetVersion());
    EXPECT_EQ(Veltrano_GetDevelopmentVersion(), Veltrano_GetDevelopmentVersion());
    EXPECT_EQ(Veltrano_GetCopyright(), Veltrano_GetCopyright());
}

TEST_F(Slots, ResultCodes) {
    std::uint8_t in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::uint8_t out[8] = {};
    const auto* key = kKey.data();
    struct Row {
        const char* call;
        std::int32_t expected;
        std::function<std::int32_t()> run;
    };
    // The rows run in order and share slots: 0 is created before the zero and negative lengths are
    // tried on it, and 7 is never created. They also pin which check wins: a bad slot over a bad
    // key, a length of 0 over an empty slot, and in the one-shot calls a bad key over having no
    // data.
    const Row rows[] = {
        {"create slot -1", VELTRANO_SLOT_OUT_OF_RANGE,
         [&] { return Veltrano_CreateKeyStream(key, kKeyLength, -1); }},
        {"create slot 100", VELTRANO_SLOT_OUT_OF_RANGE,
         [&] { return Veltrano_CreateKeyStream(key, kKeyLength, 100); }},
        {"create slot INT_MIN", VELTRANO_SLOT_OUT_OF_RANGE,
         [&] { return Veltrano_CreateKeyStream(key, kKeyLength, INT_MIN); }},
        {"create slot INT_MAX", VELTRANO_SLOT_OUT_OF_RANGE,
         [&] { return Veltrano_CreateKeyStream(key, kKeyLength, INT_MAX); }},
        {"create bad slot and key", VELTRANO_SLOT_OUT_OF_RANGE,
         [&] { return Veltrano_CreateKeyStream(key, 0, 100); }},
        {"create key length 0", VELTRANO_SLOT_KEY_SETUP_FAILED,
         [&] { return Veltrano_CreateKeyStream(key, 0, 5); }},
        {"create key length -5", VELTRANO_SLOT_KEY_SETUP_FAILED,
         [&] { return Veltrano_CreateKeyStream(key, -5, 5); }},
        {"create key length INT_MIN", VELTRANO_SLOT_KEY_SETUP_FAILED,
         [&] { return Veltrano_CreateKeyStream(key, INT_MIN, 5); }},
        {"create slot 0", VELTRANO_OK,
         [&] { return Veltrano_CreateKeyStream(key, kKeyLength, 0); }},
        {"create slot 99", VELTRANO_OK,
         [&] { return Veltrano_CreateKeyStream(key, 1, 99); }},
        {"release slot -1", VELTRANO_SLOT_OUT_OF_RANGE,
         [&] { return Veltrano_ReleaseKeyStream(-1); }},
        {"release slot 100", VELTRANO_SLOT_OUT_OF_RANGE,
         [&] { return Veltrano_ReleaseKeyStream(100); }},
        {"release slot INT_MIN", VELTRANO_SLOT_OUT_OF_RANGE,
         [&] { return Veltrano_ReleaseKeyStream(INT_MIN); }},
        {"release slot INT_MAX", VELTRANO_SLOT_OUT_OF_RANGE,
         [&] { return Veltrano_ReleaseKeyStream(INT_MAX); }},
        {"release never created", VELTRANO_OK,
         [&] { return Veltrano_ReleaseKeyStream(42); }},
        {"encrypt slot -1", VELTRANO_SLOT_OUT_OF_RANGE,
         [&] { return Veltrano_EncryptionS(in, out, 8, -1); }},
        {"encrypt slot 100", VELTRANO_SLOT_OUT_OF_RANGE,
         [&] { return Veltrano_EncryptionS(in, out, 8, 100); }},
        {"decrypt slot INT_MIN", VELTRANO_SLOT_OUT_OF_RANGE,
         [&] { return Veltrano_DecryptionS(in, out, 8, INT_MIN); }},
        {"decrypt slot INT_MAX", VELTRANO_SLOT_OUT_OF_RANGE,
         [&] { return Veltrano_DecryptionS(in, out, 8, INT_MAX); }},
        {"encrypt length 0", VELTRANO_OK,
         [&] { return Veltrano_EncryptionS(in, out, 0, 0); }},
        {"decrypt length -7", VELTRANO_OK,
         [&] { return Veltrano_DecryptionS(in, out, -7, 0); }},
        {"encrypt empty slot length 0", VELTRANO_OK,
         [&] { return Veltrano_EncryptionS(in, out, 0, 7); }},
        {"encrypt empty slot", VELTRANO_SLOT_EMPTY,
         [&] { return Veltrano_EncryptionS(in, out, 8, 7); }},
        {"decrypt empty slot", VELTRANO_SLOT_EMPTY,
         [&] { return Veltrano_DecryptionS(in, out, 1, 7); }},
        {"one-shot key length 0", VELTRANO_KEY_SETUP_FAILED,
         [&] { return Veltrano_Encryption(in, out, key, 8, 0); }},
        {"one-shot key length -5", VELTRANO_KEY_SETUP_FAILED,
         [&] { return Veltrano_Decryption(in, out, key, 8, -5); }},
        {"one-shot key length INT_MIN", VELTRANO_KEY_SETUP_FAILED,
         [&] { return Veltrano_Encryption(in, out, key, 8, INT_MIN); }},
        {"one-shot bad key, no data", VELTRANO_KEY_SETUP_FAILED,
         [&] { return Veltrano_Decryption(in, out, key, 0, 0); }},
        {"one-shot data length 0", VELTRANO_OK,
         [&] { return Veltrano_Encryption(in, out, key, 0, kKeyLength); }},
        {"one-shot data length -7", VELTRANO_OK,
         [&] { return Veltrano_Decryption(in, out, key, -7, kKeyLength); }},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.run(), row.expected) << row.call;
        // Only calls that transformed something write output, and none of these do.
        EXPECT_TRUE(std::all_of(std::begin(out), std::end(out), [](auto b) { return b == 0; }))
            << row.call;
    }
}

TEST_F(Slots, EveryCutGivesTheOneShotBytes) {
    const Bytes message = veltrano::test::PatternBytes(613, 77);
    const Bytes want = OneShot(kKey, message);
    // A fixed seed makes the random cuts the same on each run, so a reported cut number can be
    // reproduced.
    std::mt19937 rng(7);
    const std::vector<std::vector<std::size_t>> cuts = {
        {},                                     // one call
        std::vector<std::size_t>(613, 1),       // byte by byte
        {2, 10, 1, 4, 3, 61, 5, 7, 100, 9},     // the split table's shapes
    };
    std::vector<std::vector<std::size_t>> all = cuts;
    for (int t = 0; t < 5; ++t) {
        std::vector<std::size_t> random;
        // The step reads back() after the body has pushed, so it is never called on an empty
        // vector. Lengths are 1 to 37 and may add up to as much as 36 past the end; ThroughSlot
        // trims the last one.
        for (std::size_t sum = 0; sum < message.size(); sum += random.back())
            random.push_back(1 + rng() % 37);
        all.push_back(random);
    }
    for (std::size_t i = 0; i < all.size(); ++i) {
        // Creating again in each round is needed to rewind: the previous round left this stream
        // 613 bytes in.
        Create(3);
        EXPECT_EQ(ThroughSlot(3, message, all[i]), want) << "cut " << i;
        // Decrypt through another slot, cut differently.
        Create(98);
        // Pairs each cut with the next one, wrapping round: of the eight, cut 7 encrypts and cut 0
        // decrypts.
        EXPECT_EQ(ThroughSlot(98, want, all[(i + 1) % all.size()], false), message) << "cut " << i;
    }
}

TEST_F(Slots, LifecycleAndFailedCreates) {
    const Bytes message = veltrano::test::PatternBytes(50, 3);
    const Bytes want = OneShot(kKey, message);

    Create(0);
    Bytes first = ThroughSlot(0, message, {});
    EXPECT_EQ(Veltrano_ReleaseKeyStream(0), VELTRANO_OK);
    // Releasing a slot that is already empty is not an error.
    EXPECT_EQ(Veltrano_ReleaseKeyStream(0), VELTRANO_OK);
    Create(0);  // starts over
    EXPECT_EQ(ThroughSlot(0, message, {}), first);
    EXPECT_EQ(first, want);

    // A failed create on a held slot leaves the stream where it stood.
    Create(1);
    Bytes out(message.size());
    // Stops at 21 of 50 bytes, so that a stream reset or moved by the failing creates would spoil
    // the remaining 29.
    ASSERT_EQ(Veltrano_EncryptionS(message.data(), out.data(), 21, 1), VELTRANO_OK);
    EXPECT_EQ(Veltrano_CreateKeyStream(kKey.data(), 0, 1), VELTRANO_SLOT_KEY_SETUP_FAILED);
    // Makes the allocation fail at a different point each round, with a new tracker each time. The
    // stream held in slot 1 was created before the tracker, so the count of 0 is about what the
    // failed create itself took.
    for (int failing = 0; failing < 3; ++failing) {
        AllocTracker tracker;
        tracker.FailAllocation(failing);
        EXPECT_EQ(Veltrano_CreateKeyStream(kKey.data(), kKeyLength, 1),
                  VELTRANO_SLOT_KEY_SETUP_FAILED);
        EXPECT_EQ(tracker.liveBlocks(), 0u);
    }
    ASSERT_EQ(Veltrano_EncryptionS(message.data() + 21, out.data() + 21, 29, 1), VELTRANO_OK);
    EXPECT_EQ(out, want);
}

TEST_F(Slots, CreatingOverAHeldStreamWipesAndReplacesIt) {
    const Bytes other = veltrano::test::FromString("other key");
    const Bytes message = veltrano::test::PatternBytes(33, 5);
    // Must come before the first create, so that the blocks of both streams are counted.
    AllocTracker tracker;
    Create(4);
    Bytes out(message.size());
    ASSERT_EQ(Veltrano_EncryptionS(message.data(), out.data(), 7, 4), VELTRANO_OK);
    Create(4, other);  // the new stream starts fresh; the old tables go
    // Two blocks belong to the new stream alone; more would mean that the replaced one was still
    // held.
    EXPECT_EQ(tracker.liveBlocks(), 2u);
    EXPECT_EQ(ThroughSlot(4, message, {}), OneShot(other, message));
    // Released here and not left to TearDown, because the counts below have to be read after the
    // slot lets go and while the tracker still exists.
    EXPECT_EQ(Veltrano_ReleaseKeyStream(4), VELTRANO_OK);
    EXPECT_EQ(tracker.liveBlocks(), 0u);
    EXPECT_EQ(tracker.dirtyReleases(), 0u);
    EXPECT_EQ(tracker.badReleases(), 0u);
}

TEST_F(Slots, OnlyTheGivenRangeIsWritten) {
    const Bytes message = veltrano::test::PatternBytes(40, 9);
    const Bytes want = OneShot(kKey, message);
    Create(2);
    constexpr std::size_t kGuard = 16;
    // 72 bytes: 16 of guard, 40 of output, 16 of guard, all 0xEE, so a stray write shows up as a
    // changed byte.
    Bytes slotOut(message.size() + 2 * kGuard, 0xEE);
    std::size_t at = 0;
    // The pieces add up to 40. The second call, 9 bytes at offset 3, may write indexes 19 to 27,
    // and everything from 28 on must still be 0xEE. The last call's check covers the rear guard,
    // 56 to 71.
    for (std::size_t n : {3u, 9u, 1u, 27u}) {
        ASSERT_EQ(Veltrano_EncryptionS(message.data() + at, slotOut.data() + kGuard + at,
                                       static_cast<std::int32_t>(n), 2),
                  VELTRANO_OK);
        // Everything past this call's range is untouched.
        EXPECT_TRUE(std::all_of(slotOut.begin() + kGuard + at + n, slotOut.end(),
                                [](auto b) { return b == 0xEE; }));
        at += n;
    }
    EXPECT_TRUE(std::equal(want.begin(), want.end(), slotOut.begin() + kGuard));
    EXPECT_TRUE(std::all_of(slotOut.begin(), slotOut.begin() + kGuard, [](auto b) { return b == 0xEE; }));

    Bytes oneShotOut(message.size() + 2 * kGuard, 0xEE);
    // Passes 39 of the 40 bytes, so the first byte past the range, index 55, has a real input byte
    // beside it and must still stay 0xEE.
    ASSERT_EQ(Veltrano_Encryption(message.data(), oneShotOut.data() + kGuard, kKey.data(), 39,
                                  kKeyLength),
              VELTRANO_OK);
    EXPECT_TRUE(std::equal(want.begin(), want.begin() + 39, oneShotOut.begin() + kGuard));
    EXPECT_EQ(oneShotOut[kGuard + 39], 0xEE);
    EXPECT_EQ(oneShotOut[kGuard - 1], 0xEE);
}

TEST_F(Slots, InPlaceEqualsSeparateBuffers) {
    const Bytes message = veltrano::test::PatternBytes(257, 12);
    const Bytes want = OneShot(kKey, message);

    Bytes buf = message;
    // Input and output are the same pointer, so each input byte has to be read before its place is
    // overwritten.
    ASSERT_EQ(Veltrano_Encryption(buf.data(), buf.data(), kKey.data(),
                                  static_cast<std::int32_t>(buf.size()), kKeyLength),
              VELTRANO_OK);
    EXPECT_EQ(buf, want);

    Create(6);
    buf = message;
    // Lengths run 1, 3, 5, 7, 9, 2, 4, 6, 8, 10 and then repeat from 3, which varies where each
    // call starts. The step adds the trimmed n to the offset before choosing the next one; at the
    // end a piece of 8 is cut to the 4 bytes left.
    for (std::size_t at = 0, n = 1; at < buf.size(); at += n, n = n % 9 + 2) {
        n = std::min(n, buf.size() - at);
        ASSERT_EQ(Veltrano_EncryptionS(buf.data() + at, buf.data() + at,
                                       static_cast<std::int32_t>(n), 6),
                  VELTRANO_OK);
    }
    EXPECT_EQ(buf, want);
}

TEST(OneShot, RoundTripsEveryLength) {
    // Starts at 1; a data length of 0 is covered by the result code rows.
    for (std::size_t n = 1; n <= 300; ++n) {
        const Bytes data = veltrano::test::PatternBytes(n, static_cast<std::uint32_t>(n));
        EXPECT_EQ(OneShot(kKey, OneShot(kKey, data), false), data) << n;
    }
}

TEST(OneShot, KeyBytesAfterANulCount) {
    const Bytes data = veltrano::test::PatternBytes(16, 2);
    // The first 7 bytes, "api key", without the NUL. If key setup stopped at a NUL, both keys
    // would be the same and the outputs equal.
    const Bytes cutAtNul(kKey.begin(), kKey.begin() + 7);
    EXPECT_NE(OneShot(kKey, data), OneShot(cutAtNul, data));
}

}  // namespace
