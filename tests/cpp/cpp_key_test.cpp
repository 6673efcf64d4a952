// veltrano::Key: streams and one-shot calls from a prepared key give the
// bytes of a fresh key setup, leave the key as it was, fail cleanly and wipe
// what they free.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "support.h"
#include "veltrano.hpp"

namespace {

using veltrano::test::AllocTracker;
using veltrano::test::Bytes;

std::span<const std::byte> AsBytes(const Bytes& b) { return std::as_bytes(std::span(b)); }

// Encrypts through the stream in random pieces of 0 to 41 bytes.
std::vector<std::byte> InPieces(veltrano::Stream& stream, const Bytes& data, std::mt19937& random) {
    std::vector<std::byte> out(data.size());
    for (std::size_t at = 0; at < data.size();) {
        const std::size_t n =
            std::min<std::size_t>(data.size() - at, std::uniform_int_distribution<>(0, 41)(random));
        stream.encrypt(AsBytes(data).subspan(at, n), std::span(out).subspan(at, n));
        at += n;
    }
    return out;
}

TEST(Key, GivesTheBytesOfAFreshKeySetup) {
    std::mt19937 random(3);
    // Key rings of 129 to 278 words, and messages across several wraps.
    for (std::size_t keyLength : {1u, 4u, 5u, 16u, 37u, 600u}) {
        const Bytes keyBytes = veltrano::test::PatternBytes(keyLength, 20);
        const veltrano::Key key(AsBytes(keyBytes));
        for (std::size_t size : {0u, 1u, 63u, 64u, 1024u, 2051u}) {
            SCOPED_TRACE(testing::Message() << "key " << keyLength << ", data " << size);
            const Bytes data = veltrano::test::PatternBytes(size, static_cast<std::uint32_t>(size));
            const auto want = veltrano::encrypt(AsBytes(keyBytes), AsBytes(data));
            EXPECT_EQ(veltrano::encrypt(key, AsBytes(data)), want);
            EXPECT_EQ(veltrano::decrypt(key, want), std::vector<std::byte>(AsBytes(data).begin(),
                                                                            AsBytes(data).end()));
            // Two streams at once, one ahead of the other: neither moves the
            // other nor the key.
            veltrano::Stream first(key);
            std::vector<std::byte> ahead(size);
            first.encrypt(AsBytes(data), ahead);
            veltrano::Stream second(key);
            EXPECT_EQ(InPieces(second, data, random), want);
            EXPECT_EQ(ahead, want);
        }
    }
}

TEST(Key, TextAndByteFormsAgreeAndMovesCarryTheKey) {
    const std::string text("text key\0with NUL", 17);
    const Bytes data = veltrano::test::PatternBytes(100, 21);
    const auto want = veltrano::encrypt(std::as_bytes(std::span(text.data(), text.size())),
                                        AsBytes(data));
    veltrano::Key key(std::string_view{text});
    EXPECT_EQ(veltrano::encrypt(key, AsBytes(data)), want);

    veltrano::Key moved(std::move(key));
    EXPECT_FALSE(key);  // use after move is the point here
    EXPECT_TRUE(moved);
    EXPECT_EQ(veltrano::encrypt(moved, AsBytes(data)), want);
    EXPECT_THROW(veltrano::Stream{key}, std::logic_error);
    EXPECT_THROW(veltrano::encrypt(key, AsBytes(data)), std::logic_error);
    EXPECT_THROW(veltrano::decrypt(key, AsBytes(data)), std::logic_error);

    key = std::move(moved);
    EXPECT_EQ(veltrano::encrypt(key, AsBytes(data)), want);
    EXPECT_THROW(veltrano::Key{std::string_view()}, std::invalid_argument);
    EXPECT_THROW(veltrano::Key{std::span<const std::byte>()}, std::invalid_argument);
}

// Each allocation of each way to use a key fails in turn: the call throws
// std::bad_alloc, leaves only the key's own blocks, and the key still works.
TEST(Key, EveryFailedAllocationThrowsAndLeavesTheKeyUsable) {
    const Bytes keyBytes = veltrano::test::PatternBytes(23, 22);
    const Bytes data = veltrano::test::PatternBytes(70, 23);
    const auto want = veltrano::encrypt(AsBytes(keyBytes), AsBytes(data));

    AllocTracker tracker;
    // Fails each allocation that use() makes in turn: every one must throw
    // and leave exactly the blocks that were live before.
    const auto failEach = [&](const std::function<void()>& use) {
        const std::size_t live = tracker.liveBlocks();
        const int before = tracker.allocations();
        use();
        const int count = tracker.allocations() - before;
        ASSERT_GT(count, 1);
        for (int i = 0; i < count; ++i) {
            tracker.FailAllocation(i);
            EXPECT_THROW(use(), std::bad_alloc) << i;
            EXPECT_EQ(tracker.liveBlocks(), live) << i;
        }
    };
    failEach([&] { veltrano::Key k(AsBytes(keyBytes)); });
    const veltrano::Key key(AsBytes(keyBytes));
    failEach([&] { veltrano::Stream s(key); });
    failEach([&] { (void)veltrano::encrypt(key, AsBytes(data)); });
    failEach([&] { (void)veltrano::decrypt(key, want); });
    EXPECT_EQ(veltrano::encrypt(key, AsBytes(data)), want);
    EXPECT_EQ(tracker.dirtyReleases(), 0u);
    EXPECT_EQ(tracker.badReleases(), 0u);
}

TEST(Key, DestructionAndMoveAssignmentWipeAndFree) {
    AllocTracker tracker;
    {
        veltrano::Key a(std::string_view("first key"));
        veltrano::Key b(std::string_view("second key"));
        veltrano::Stream s(a);
        std::vector<std::byte> data(1001);
        s.encrypt(data);  // the stream's own feedback table moves on
        b = std::move(a);  // b's old tables go here
        EXPECT_GT(tracker.releases(), 0u);
        (void)veltrano::encrypt(b, data);
    }
    EXPECT_EQ(tracker.liveBlocks(), 0u);
    EXPECT_EQ(tracker.dirtyReleases(), 0u);
    EXPECT_EQ(tracker.badReleases(), 0u);
}

}  // namespace

namespace {

// Two streams moved on together give what each gives alone, from any phase,
// with lengths that leave one or both without whole words, and the streams
// go on from the same place afterwards.
TEST(Together, GivesEachStreamsOwnBytesAndPosition) {
    struct Case {
        std::size_t firstLead, firstSize, secondLead, secondSize;
    };
    const Case cases[] = {
        {0, 0, 0, 0},       {0, 4096, 0, 4096}, {1, 4095, 3, 5000},  {2, 3, 0, 1024},
        {0, 1024, 1, 2},    {3, 1, 2, 0},       {0, 9001, 0, 17},    {1, 40000, 2, 39999},
    };
    const Bytes keyA = veltrano::test::PatternBytes(16, 1);
    const Bytes keyB = veltrano::test::PatternBytes(37, 2);
    for (const bool encrypting : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << (encrypting ? "encrypt " : "decrypt ") << c.firstLead
                                            << "+" << c.firstSize << ", " << c.secondLead << "+"
                                            << c.secondSize);
            const Bytes data = veltrano::test::PatternBytes(
                std::max(c.firstLead + c.firstSize, c.secondLead + c.secondSize) + 8, 5);
            auto move = [encrypting](veltrano::Stream& s, std::span<std::byte> d) {
                encrypting ? s.encrypt(d) : s.decrypt(d);
            };
            veltrano::Stream alone[] = {veltrano::Stream(AsBytes(keyA)),
                                        veltrano::Stream(AsBytes(keyB))};
            veltrano::Stream paired[] = {veltrano::Stream(AsBytes(keyA)),
                                         veltrano::Stream(AsBytes(keyB))};
            std::vector<std::byte> want[2], got[2];
            const std::size_t lead[] = {c.firstLead, c.secondLead};
            const std::size_t size[] = {c.firstSize, c.secondSize};
            for (int i = 0; i < 2; ++i) {
                want[i].assign(AsBytes(data).begin(),
                               AsBytes(data).begin() + static_cast<long>(lead[i] + size[i] + 8));
                got[i] = want[i];
                move(alone[i], std::span(want[i]).first(lead[i]));
                move(paired[i], std::span(got[i]).first(lead[i]));
                move(alone[i], std::span(want[i]).subspan(lead[i], size[i]));
            }
            (encrypting ? veltrano::encrypt_together : veltrano::decrypt_together)(
                paired[0], std::span(got[0]).subspan(lead[0], size[0]), paired[1],
                std::span(got[1]).subspan(lead[1], size[1]));
            for (int i = 0; i < 2; ++i) {
                // The last 8 bytes show that each stream stands where it should.
                move(alone[i], std::span(want[i]).last(8));
                move(paired[i], std::span(got[i]).last(8));
                EXPECT_EQ(got[i], want[i]) << "stream " << i;
            }
        }
    }
}

TEST(Together, RefusesAMovedFromStreamAndOneStreamTwice) {
    veltrano::Stream a(std::string_view("a key"));
    veltrano::Stream b(std::string_view("b key"));
    std::vector<std::byte> x(64), y(64);
    EXPECT_THROW(veltrano::encrypt_together(a, x, a, y), std::logic_error);
    veltrano::Stream moved(std::move(b));
    EXPECT_THROW(veltrano::encrypt_together(a, x, b, y), std::logic_error);
    EXPECT_THROW(veltrano::decrypt_together(b, x, moved, y), std::logic_error);
    EXPECT_NO_THROW(veltrano::decrypt_together(a, x, moved, y));
}

}  // namespace
