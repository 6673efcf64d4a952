// The cipher engine against the known-answer vectors, and its stream, cut
// and failure behaviour.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#if defined(__linux__)
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "engine.h"
#include "mix_division.h"
#include "support.h"

namespace veltrano {
namespace {

using test::AllocTracker;
using test::Bytes;

const char* NameOf(Direction direction) { return direction == kDecrypt ? "decrypt" : "encrypt"; }

std::size_t KeyTableBytes(const KeyStream& ks) {
    return static_cast<std::size_t>(ks.keyRingEnd - ks.keyTable) + kOverhangBytes;
}

Bytes KeyTableOf(const KeyStream& ks) { return Bytes(ks.keyTable, ks.keyTable + KeyTableBytes(ks)); }
Bytes FeedbackTableOf(const KeyStream& ks) {
    return Bytes(ks.feedbackTable, ks.feedbackTable + kFeedbackTableBytes);
}

// A live record that clears itself.
struct Stream {
    KeyStream ks{};
    explicit Stream(const Bytes& key) {
        EXPECT_EQ(InitKeyStream(ks, key.data(), static_cast<std::int32_t>(key.size())), kInitOk);
    }
    ~Stream() { ClearKeyStream(ks); }
};

// A whole buffer in one call, as every face runs it.
Bytes WholeBuffer(const Bytes& key, const Bytes& in, Direction direction) {
    Stream s(key);
    Bytes out(in.size());
    Transform(s.ks, in.data(), out.data(), in.size(), direction);
    return out;
}

KeyStream PatternRecord() {
    KeyStream ks;
    std::memset(&ks, 0xA5, sizeof ks);
    return ks;
}

bool SameRecord(const KeyStream& a, const KeyStream& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The vectors were made with the default mixing start value.
constexpr std::int64_t kVectorMixStart = 618033988;
#define SKIP_UNLESS_VECTOR_BUILD()                                                  \
    if (kMixStart != kVectorMixStart) GTEST_SKIP() << "built with another start value"

TEST(KeySetup, BuildsTheKnownTables) {
    SKIP_UNLESS_VECTOR_BUILD();
    const auto vectors = test::LoadKeySetupVectors();
    ASSERT_FALSE(vectors.empty());
    for (const auto& v : vectors) {
        SCOPED_TRACE(testing::Message() << "key length " << v.key.size());
        KeyStream ks = PatternRecord();
        ASSERT_EQ(InitKeyStream(ks, v.key.data(), static_cast<std::int32_t>(v.key.size())), kInitOk);
        EXPECT_EQ(KeyTableOf(ks), v.keyTable);
        EXPECT_EQ(FeedbackTableOf(ks), v.feedbackTable);
        EXPECT_EQ(ks.keyCursor, ks.keyTable);
        EXPECT_EQ(ks.feedbackCursor, ks.feedbackTable);
        EXPECT_EQ(ks.feedbackRingEnd - ks.feedbackTable, kFeedbackRingBytes);
        EXPECT_EQ(ks.pendingCipher, 0u);
        EXPECT_EQ(ks.indexLow, 0);
        EXPECT_EQ(ks.indexHigh, 0);
        ClearKeyStream(ks);
    }
}

TEST(KeySetup, TableSizesFollowTheKeyLength) {
    struct Case {
        std::int32_t keyLength;
        std::int64_t tableBytes, ringBytes;
    };
    const Case cases[] = {{1, 1540, 516}, {4, 1540, 516}, {5, 1544, 520}, {1532, 3068, 2044},
                          {1533, 3072, 2048}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keyLength);
        EXPECT_EQ(KeyTableSize(c.keyLength), c.tableBytes);
        const Bytes key(static_cast<std::size_t>(c.keyLength), 7);
        Stream s(key);
        EXPECT_EQ(static_cast<std::int64_t>(KeyTableBytes(s.ks)), c.tableBytes);
        EXPECT_EQ(s.ks.keyRingEnd - s.ks.keyTable, c.ringBytes);
    }
    EXPECT_EQ(KeyTableSize(2'147'482'108), 2'147'483'644);
}

TEST(KeySetup, EveryKeyByteAndTheLengthCount) {
    const Bytes a = {0x10, 0x00};
    const Bytes b = {0x10, 0x00, 0x00};  // same bytes plus a trailing zero
    const Bytes c = {0x10, 0x01};
    Stream sa(a), sb(b), sc(c), again(a);
    EXPECT_NE(KeyTableOf(sa.ks), KeyTableOf(sb.ks));
    EXPECT_NE(KeyTableOf(sa.ks), KeyTableOf(sc.ks));
    EXPECT_EQ(KeyTableOf(sa.ks), KeyTableOf(again.ks));
    EXPECT_EQ(FeedbackTableOf(sa.ks), FeedbackTableOf(again.ks));
}

TEST(KeySetup, RejectedLengthsLeaveTheRecordAndHeapAlone) {
    struct Case {
        std::int32_t keyLength;
        std::int32_t result;
    };
    // Above 2,147,482,108 the table size has no signed 32-bit value.
    const Case cases[] = {{0, kInitBadKeyLength},        {-1, kInitBadKeyLength},
                          {INT_MIN, kInitBadKeyLength},  {2'147'482'109, kInitNoMemory},
                          {INT_MAX, kInitNoMemory}};
    const std::uint8_t key[1] = {1};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keyLength);
        AllocTracker tracker;
        KeyStream ks = PatternRecord();
        EXPECT_EQ(InitKeyStream(ks, key, c.keyLength), c.result);
        EXPECT_TRUE(SameRecord(ks, PatternRecord()));
        EXPECT_EQ(tracker.allocations(), 0);
    }
}

TEST(KeySetup, EachFailedAllocationReleasesTheOthers) {
    const Bytes key = test::FromString("sixteen byte key");
    for (int failing = 0; failing < 3; ++failing) {
        SCOPED_TRACE(failing);
        AllocTracker tracker;
        tracker.FailAllocation(failing);
        KeyStream ks = PatternRecord();
        EXPECT_EQ(InitKeyStream(ks, key.data(), 16), kInitNoMemory);
        EXPECT_TRUE(SameRecord(ks, PatternRecord()));
        EXPECT_EQ(tracker.allocations(), 3);
        EXPECT_EQ(tracker.liveBlocks(), 0u);
        EXPECT_EQ(tracker.badReleases(), 0u);
    }
}

TEST(KeySetup, FailedSetupKeepsALiveStreamGoing) {
    const Bytes key = test::FromString("k");
    const Bytes data = test::PatternBytes(40, 1);
    const Bytes expected = WholeBuffer(key, data, kEncrypt);

    Stream s(key);
    Bytes out(data.size());
    TransformBytes(s.ks, data.data(), out.data(), 13, kEncrypt);
    {
        AllocTracker tracker;
        tracker.FailAllocation(1);
        EXPECT_EQ(InitKeyStream(s.ks, key.data(), 1), kInitNoMemory);
    }
    TransformBytes(s.ks, data.data() + 13, out.data() + 13, 27, kEncrypt);
    EXPECT_EQ(out, expected);
}

TEST(KeySetup, ScratchAndTablesAreWipedBeforeRelease) {
    AllocTracker tracker;
    KeyStream ks;
    const Bytes key(1533, 0xEE);
    ASSERT_EQ(InitKeyStream(ks, key.data(), 1533), kInitOk);
    // The scratch buffer held the key and then the key table's start.
    EXPECT_EQ(tracker.releases(), 1u);
    EXPECT_TRUE(tracker.ReleasedSize(3072));
    EXPECT_EQ(tracker.dirtyReleases(), 0u);

    ClearKeyStream(ks);
    EXPECT_EQ(tracker.releases(), 3u);
    EXPECT_EQ(tracker.liveBlocks(), 0u);
    EXPECT_EQ(tracker.dirtyReleases(), 0u);
    EXPECT_EQ(tracker.badReleases(), 0u);
    EXPECT_TRUE(SameRecord(ks, KeyStream{}));

    ClearKeyStream(ks);  // empty: nothing more is released
    EXPECT_EQ(tracker.releases(), 3u);
}

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
// The kB of locked memory in the mapping that holds address, from smaps.
long LockedAround(const void* address) {
    std::ifstream smaps("/proc/self/smaps");
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        unsigned long long start = 0, end = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx ", &start, &end) == 2) {
            inside = start <= at && at < end;
        } else if (inside && line.rfind("Locked:", 0) == 0) {
            return std::stol(line.substr(7));
        }
    }
    return -1;
}

// Whether smaps shows a page this process locked itself. Under qemu-arm on
// an x86-64 host it does not: mlock succeeds, yet the guest's mappings show
// "Locked: 0 kB".
bool SmapsShowsLocking() {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* const block = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return false;
    const bool shown = mlock(block, page) == 0 && LockedAround(block) > 0;
    munlock(block, page);
    munmap(block, page);
    return shown;
}

// The tables are secrets as the key is: kept out of swap where the limit on
// locked memory allows (AddressSanitizer turns mlock into nothing).
TEST(KeySetup, TablesAreLockedInMemoryWhereTheLimitAllows) {
    rlimit memlock{};
    getrlimit(RLIMIT_MEMLOCK, &memlock);
    if (memlock.rlim_cur < (64u << 10)) GTEST_SKIP() << "the limit on locked memory is below 64 KiB";
    if (!SmapsShowsLocking()) GTEST_SKIP() << "/proc/self/smaps does not show a page this test locked itself";
    veltrano::KeyStream ks{};
    const auto key = veltrano::test::FromString("locked key");
    ASSERT_EQ(veltrano::InitKeyStream(ks, key.data(), static_cast<std::int32_t>(key.size())), veltrano::kInitOk);
    EXPECT_GT(LockedAround(ks.keyTable), 0);
    EXPECT_GT(LockedAround(ks.feedbackTable), 0);
    veltrano::ClearKeyStream(ks);
}
#endif

TEST(LogisticMix, IgnoresTheDestinationAndKeepsTheSource) {
    for (std::int32_t n : {1, 2, 3, 64, 1536}) {
        SCOPED_TRACE(n);
        const Bytes src = test::PatternBytes(static_cast<std::size_t>(n), 3);
        Bytes zeros(src.size(), 0), junk(src.size(), 0x5A);
        const Bytes before = src;
        LogisticMix(src.data(), zeros.data(), n);
        LogisticMix(src.data(), junk.data(), n);
        EXPECT_EQ(zeros, junk);
        EXPECT_EQ(src, before);
    }
}

TEST(Transform, GivesTheKnownOutputsEveryWay) {
    SKIP_UNLESS_VECTOR_BUILD();
    const auto vectors = test::LoadTransformVectors();
    ASSERT_FALSE(vectors.empty());
    for (const auto& v : vectors) {
        SCOPED_TRACE(testing::Message() << (v.encrypt ? "encrypt" : "decrypt") << " key length "
                                        << v.key.size() << " data length " << v.input.size());
        const Direction direction = v.encrypt ? kEncrypt : kDecrypt;
        const auto n = static_cast<std::int32_t>(v.input.size());

        EXPECT_EQ(WholeBuffer(v.key, v.input, direction), v.output);
        {  // the byte transform alone, in one call
            Stream s(v.key);
            Bytes out(v.input.size());
            TransformBytes(s.ks, v.input.data(), out.data(), n, direction);
            EXPECT_EQ(out, v.output);
        }
        {  // byte by byte, in place
            Stream s(v.key);
            Bytes buf = v.input;
            for (std::int32_t i = 0; i < n; ++i)
                TransformBytes(s.ks, buf.data() + i, buf.data() + i, 1, direction);
            EXPECT_EQ(buf, v.output);
        }
        {  // whole words in place
            Stream s(v.key);
            Bytes buf = v.input;
            TransformWords(s.ks, buf.data(), buf.data(), n / 4, direction);
            TransformBytes(s.ks, buf.data() + n / 4 * 4, buf.data() + n / 4 * 4, n % 4, direction);
            EXPECT_EQ(buf, v.output);
        }
    }
}

// The state of a stream after it has run over some data.
struct Snapshot {
    Bytes output, feedbackTable;
    std::ptrdiff_t keyOffset, feedbackOffset;
    std::uint32_t pendingCipher;
    std::uint8_t indexLow, indexHigh;
};

Snapshot Capture(const KeyStream& ks, Bytes output) {
    return {std::move(output),
            FeedbackTableOf(ks),
            ks.keyCursor - ks.keyTable,
            ks.feedbackCursor - ks.feedbackTable,
            ks.pendingCipher,
            ks.indexLow,
            ks.indexHigh};
}

void ExpectSameStream(const Snapshot& got, const Snapshot& want) {
    EXPECT_EQ(got.output, want.output);
    EXPECT_EQ(got.feedbackTable, want.feedbackTable);
    EXPECT_EQ(got.keyOffset, want.keyOffset);
    EXPECT_EQ(got.feedbackOffset, want.feedbackOffset);
    // Inside a word the pending fields in use must agree: the ciphertext so
    // far and the feedback index from phase 1, the key index at phase 3.
    const auto phase = want.feedbackOffset % 4;
    if (phase != 0) {
        EXPECT_EQ(got.pendingCipher, want.pendingCipher);
        EXPECT_EQ(got.indexLow, want.indexLow);
    }
    if (phase == 3) {
        EXPECT_EQ(got.indexHigh, want.indexHigh);
    }
}

// Random cuts: calls of random lengths through Transform and the byte
// transform, and word-transform calls whenever the stream stands at a word
// boundary. Long enough to wrap
// both rings several times; the guard bytes around every call must survive.
TEST(Transform, AnyCutGivesTheOneCallStream) {
    std::mt19937 rng(20261222);
    const Bytes keys[] = {test::FromString("k"), test::FromString("sixteen byte key"),
                          test::PatternBytes(61, 9)};
    for (const auto& key : keys) {
        for (Direction direction : {kEncrypt, kDecrypt}) {
            for (std::size_t length : {std::size_t{4095}, std::size_t{6001}, std::size_t{6002}}) {
                SCOPED_TRACE(testing::Message() << "key " << key.size() << " " << NameOf(direction)
                                                << " length " << length);
                const Bytes data = test::PatternBytes(length, static_cast<std::uint32_t>(length));
                Stream whole(key);
                Bytes reference(length);
                TransformBytes(whole.ks, data.data(), reference.data(),
                               static_cast<std::int32_t>(length), direction);
                const Snapshot want = Capture(whole.ks, reference);

                for (int trial = 0; trial < 4; ++trial) {
                    Stream cut(key);
                    constexpr std::size_t kGuard = 8;
                    Bytes out(length + 2 * kGuard, 0xC3);
                    std::size_t at = 0;
                    while (at < length) {
                        const std::size_t left = length - at;
                        const bool words = Phase(cut.ks) == 0 && left >= 4 && rng() % 3 == 0;
                        const std::size_t limit = trial % 2 == 0 ? 11 : 199;
                        std::size_t n = std::min<std::size_t>(1 + rng() % limit, left);
                        if (words) n = std::max<std::size_t>(n / 4, 1) * 4;
                        const Bytes guard(out.begin() + kGuard + at + n,
                                          out.begin() + kGuard + at + n + kGuard);
                        if (words)
                            TransformWords(cut.ks, data.data() + at, out.data() + kGuard + at,
                                           static_cast<std::int32_t>(n / 4), direction);
                        else if (rng() % 2 == 0)
                            Transform(cut.ks, data.data() + at, out.data() + kGuard + at, n,
                                      direction);
                        else
                            TransformBytes(cut.ks, data.data() + at, out.data() + kGuard + at,
                                           static_cast<std::int32_t>(n), direction);
                        ASSERT_TRUE(std::equal(guard.begin(), guard.end(),
                                               out.begin() + kGuard + at + n));
                        at += n;
                    }
                    EXPECT_TRUE(std::all_of(out.begin(), out.begin() + kGuard,
                                            [](std::uint8_t b) { return b == 0xC3; }));
                    ExpectSameStream(Capture(cut.ks, Bytes(out.begin() + kGuard,
                                                           out.end() - kGuard)),
                                     want);
                }
            }
        }
    }
}

TEST(Transform, EveryEntryPhaseAndCountMatchesTheWordTransform) {
    const Bytes key = test::FromString("phase");
    const Bytes data = test::PatternBytes(64, 5);
    for (Direction direction : {kEncrypt, kDecrypt}) {
        const Bytes want = WholeBuffer(key, data, direction);
        for (bool inPlace : {false, true}) {
            for (std::int32_t entry = 0; entry < 4; ++entry) {
                for (std::int32_t count = 1; count <= 13; ++count) {
                    SCOPED_TRACE(testing::Message() << NameOf(direction) << " in place " << inPlace
                                                    << " entry " << entry << " count " << count);
                    Stream s(key);
                    Bytes out = inPlace ? data : Bytes(data.size());
                    const std::uint8_t* in = inPlace ? out.data() : data.data();
                    TransformBytes(s.ks, in, out.data(), 4 + entry, direction);
                    TransformBytes(s.ks, in + 4 + entry, out.data() + 4 + entry, count,
                                   direction);
                    EXPECT_EQ(Phase(s.ks), static_cast<std::uint32_t>((entry + count) % 4));
                    const std::size_t done = static_cast<std::size_t>(4 + entry + count);
                    EXPECT_TRUE(std::equal(out.begin(), out.begin() + done, want.begin()));
                }
            }
        }
    }
}

// A call whose last byte completes the last word of a ring leaves that
// cursor at its table's start, and the next word's lookups are based there.
// The word is completed by a pass, by the bytes after the passes, or by a
// call of one to three bytes.
TEST(Transform, ACallEndingAtARingEndWrapsTheCursor) {
    const Bytes key = {0x01};  // a key ring of 129 words, a feedback ring of 128
    constexpr std::ptrdiff_t kFeedbackRing = kFeedbackRingBytes, kKeyRing = 516;
    const Bytes data = test::PatternBytes(kKeyRing + 8, 3);
    for (Direction direction : {kEncrypt, kDecrypt}) {
        const Bytes want = WholeBuffer(key, data, direction);
        for (std::ptrdiff_t ringEnd : {kFeedbackRing, kKeyRing}) {
            for (std::ptrdiff_t last : {1, 2, 3, 4, 7, 8}) {
                SCOPED_TRACE(testing::Message() << NameOf(direction) << " ring end " << ringEnd
                                                << " last call " << last);
                Stream s(key);
                Bytes out(data.size());
                const auto first = static_cast<std::int32_t>(ringEnd - last);
                TransformBytes(s.ks, data.data(), out.data(), first, direction);
                TransformBytes(s.ks, data.data() + first, out.data() + first,
                               static_cast<std::int32_t>(last), direction);
                EXPECT_EQ(s.ks.feedbackCursor - s.ks.feedbackTable, ringEnd % kFeedbackRing);
                EXPECT_EQ(s.ks.keyCursor - s.ks.keyTable, ringEnd % kKeyRing);
                TransformBytes(s.ks, data.data() + ringEnd, out.data() + ringEnd, 8, direction);
                EXPECT_TRUE(std::equal(out.begin(), out.begin() + ringEnd + 8, want.begin()));
            }
        }
    }
}

TEST(Transform, PendingFieldsFollowThePhase) {
    // A call of 6 bytes from phase 3 completes a word, takes a whole one and
    // leaves the stream at phase 1 with c0 and p0 of the third word pending.
    const Bytes key = test::FromString("pending");
    const Bytes data = test::PatternBytes(9, 11);
    Stream s(key);
    Bytes out(9);
    TransformBytes(s.ks, data.data(), out.data(), 3, kEncrypt);
    TransformBytes(s.ks, data.data() + 3, out.data() + 3, 6, kEncrypt);
    EXPECT_EQ(Phase(s.ks), 1u);
    EXPECT_EQ(s.ks.pendingCipher, out[8]);
    EXPECT_EQ(s.ks.indexLow, data[8]);
}

TEST(Transform, ArbitraryPendingFieldsAtAWordBoundaryChangeNothing) {
    const Bytes key = test::FromString("junk");
    const Bytes data = test::PatternBytes(23, 2);
    const Bytes want = WholeBuffer(key, data, kEncrypt);
    Stream s(key);
    s.ks.pendingCipher = 0xDEADBEEF;
    s.ks.indexLow = 0x99;
    s.ks.indexHigh = 0x77;
    Bytes out(data.size());
    TransformBytes(s.ks, data.data(), out.data(), 23, kEncrypt);
    EXPECT_EQ(out, want);
}

TEST(Transform, CountsOfZeroOrLessTouchNothing) {
    // The record holds garbage pointers: the transforms must not even read it.
    for (std::int32_t count : {0, -1, -7, INT_MIN}) {
        for (Direction direction : {kEncrypt, kDecrypt}) {
            KeyStream ks = PatternRecord();
            std::uint8_t in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
            std::uint8_t out[8] = {};
            TransformWords(ks, in, out, count, direction);
            TransformBytes(ks, in, out, count, direction);
            EXPECT_TRUE(SameRecord(ks, PatternRecord()));
            EXPECT_TRUE(std::all_of(std::begin(out), std::end(out), [](auto b) { return b == 0; }));
        }
    }
}

TEST(Transform, AnyNonzeroDirectionEncrypts) {
    const Bytes key = test::FromString("dir");
    const Bytes data = test::PatternBytes(30, 4);
    const Bytes want = WholeBuffer(key, data, kEncrypt);
    for (int value : {2, -1, INT_MIN})
        EXPECT_EQ(WholeBuffer(key, data, static_cast<Direction>(value)), want) << value;
}

TEST(SplitAtWord, CutsIntoHeadWordsAndTail) {
    struct Row {
        std::uint32_t phase;
        std::size_t length, head, words, tail;
    };
    const Row rows[] = {
        {0, 0, 0, 0, 0},  {0, 9, 0, 2, 1},  {2, 10, 2, 2, 0}, {2, 2, 2, 0, 0},
        {1, 2, 2, 0, 0},  {3, 4, 1, 0, 3},  {1, 11, 3, 2, 0}, {3, 1, 1, 0, 0},
        {0, INT_MAX, 0, INT_MAX / 4, 3},
        // The C++ face splits lengths past the engine's counts, then pieces the words.
        {2, SIZE_MAX, 2, (SIZE_MAX - 2) / 4, 1},
    };
    for (const auto& r : rows) {
        const WordSplit split = SplitAtWord(r.phase, r.length);
        EXPECT_EQ(split.headCount, r.head) << r.phase << " " << r.length;
        EXPECT_EQ(split.wordCount, r.words) << r.phase << " " << r.length;
        EXPECT_EQ(split.tailCount, r.tail) << r.phase << " " << r.length;
    }
}

TEST(Transform, RingsWrapIndependently) {
    // A 1-byte key has a key ring of 129 words; the feedback ring has 128.
    const Bytes key = {0x01};
    const Bytes data = test::PatternBytes(1200, 8);
    Stream s(key);
    Bytes out(data.size());
    TransformWords(s.ks, data.data(), out.data(), 300, kEncrypt);
    EXPECT_EQ(s.ks.keyCursor - s.ks.keyTable, 168);
    EXPECT_EQ(s.ks.feedbackCursor - s.ks.feedbackTable, 176);
    EXPECT_EQ(out, WholeBuffer(key, data, kEncrypt));
}

TEST(Transform, DecryptionUndoesEncryptionAcrossWraps) {
    const Bytes key = test::PatternBytes(37, 6);
    for (std::size_t n : {1u, 5u, 515u, 516u, 4096u, 9999u}) {
        const Bytes data = test::PatternBytes(n, static_cast<std::uint32_t>(n));
        EXPECT_EQ(WholeBuffer(key, WholeBuffer(key, data, kEncrypt), kDecrypt), data) << n;
    }
}

// The mixing generator's division by 250,000,000, both ways it is done,
// against plain 64-bit division: at and around every kind of boundary, where
// an estimate that is off by one shows, and on the products the logistic step
// makes from accumulators across their whole range.
TEST(LogisticMix, DivisionIsExact) {
    constexpr std::uint64_t d = kQuarterBillion;
    const auto check = [](std::uint64_t p) {
        const auto want = static_cast<std::uint32_t>(p / d);
        if (DivideByQuarterBillion32(p) != want || DivideByQuarterBillion(p) != want) {
            ADD_FAILURE() << "p = " << p;
            return false;
        }
        return true;
    };
    // Quotients from 0 to the largest product's, 10^9: the multiples of d
    // and their neighbours, all of them at both ends and a stride between.
    constexpr std::uint64_t kMaxQuotient = 1'000'000'000;
    for (std::uint64_t q = 0; q <= kMaxQuotient;
         q += (q < (1u << 16) || q > kMaxQuotient - (1u << 16)) ? 1 : 997) {
        for (std::uint64_t p : {q * d, q * d + 1, q * d + d - 1})
            if (!check(p)) return;
        if (q > 0 && !check(q * d - 1)) return;
    }
    // Where the dropped low 26 bits are all ones or all zeros.
    for (std::uint64_t t = 0; t < (std::uint64_t{1} << 32); t += 65'537)
        for (std::uint64_t low : {std::uint64_t{0}, (std::uint64_t{1} << 26) - 1})
            if (!check((t << 26) | low)) return;
    // The step's products: (10^9 - a) * a around 0, the peak at 5 * 10^8 and
    // 10^9, and random accumulators.
    const auto product = [](std::uint64_t a) { return (1'000'000'000 - a) * a; };
    for (std::uint64_t a = 0; a < 100'000; ++a)
        for (std::uint64_t x : {a, 500'000'000 - 50'000 + a, 1'000'000'000 - 1 - a})
            if (!check(product(x))) return;
    std::mt19937 rng(618033988);
    for (int i = 0; i < 1'000'000; ++i)
        if (!check(product(rng() % 1'000'000'000))) return;
}


// Where a record stands, and what its feedback ring holds, apart from where
// its tables happen to be.
struct Position {
    std::ptrdiff_t key, feedback;
    std::uint32_t pendingCipher;
    std::uint8_t indexLow, indexHigh;
    Bytes feedbackTable;
    bool operator==(const Position&) const = default;
};
Position PositionOf(const KeyStream& ks) {
    return {ks.keyCursor - ks.keyTable, ks.feedbackCursor - ks.feedbackTable, ks.pendingCipher,
            ks.indexLow, ks.indexHigh, FeedbackTableOf(ks)};
}

TEST(WordPair, EqualsTwoSeparateWordTransforms) {
    // Key rings of 129, 130, 137 and 278 words against the feedback ring's
    // 128, runs that start just before a wrap, long and short, one empty or
    // negative, and every direction pair.
    struct Case {
        std::size_t keyA, keyB;
        std::int32_t skipA, skipB;  // words each stream has run before
        std::int32_t countA, countB;
        Direction directionA, directionB;
    };
    const Case cases[] = {
        {1, 5, 0, 0, 1000, 1000, kEncrypt, kEncrypt},
        {1, 5, 127, 128, 700, 300, kDecrypt, kDecrypt},
        {37, 600, 126, 3, 257, 1029, kEncrypt, kDecrypt},
        {600, 37, 0, 277, 1, 2, kDecrypt, kEncrypt},
        {16, 16, 5, 5, 129, 129, kEncrypt, kEncrypt},  // same key, two records
        {16, 3, 0, 0, 0, 400, kEncrypt, kEncrypt},
        {16, 3, 0, 0, 400, -3, kDecrypt, kEncrypt},
        {16, 3, 0, 0, 0, 0, kEncrypt, kDecrypt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "keys " << c.keyA << "/" << c.keyB << ", counts "
                                        << c.countA << "/" << c.countB);
        const Bytes keyA = test::PatternBytes(c.keyA, 11), keyB = test::PatternBytes(c.keyB, 12);
        const Bytes inA = test::PatternBytes(4 * 1100, 13), inB = test::PatternBytes(4 * 1100, 14);
        Stream soloA(keyA), soloB(keyB), pairA(keyA), pairB(keyB);
        Bytes skip(4 * 300);
        for (KeyStream* ks : {&soloA.ks, &pairA.ks})
            TransformWords(*ks, inA.data(), skip.data(), c.skipA, kEncrypt);
        for (KeyStream* ks : {&soloB.ks, &pairB.ks})
            TransformWords(*ks, inB.data(), skip.data(), c.skipB, kEncrypt);

        Bytes wantA(inA.size()), wantB(inB.size()), gotA(inA.size()), gotB(inB.size());
        TransformWords(soloA.ks, inA.data(), wantA.data(), c.countA, c.directionA);
        TransformWords(soloB.ks, inB.data(), wantB.data(), c.countB, c.directionB);
        TransformWordPair({&pairA.ks, inA.data(), gotA.data(), c.countA, c.directionA},
                          {&pairB.ks, inB.data(), gotB.data(), c.countB, c.directionB});
        EXPECT_EQ(gotA, wantA);  // nothing past the run written either
        EXPECT_EQ(gotB, wantB);
        EXPECT_EQ(PositionOf(pairA.ks), PositionOf(soloA.ks));
        EXPECT_EQ(PositionOf(pairB.ks), PositionOf(soloB.ks));
    }
}

TEST(WordPair, RunsInPlace) {
    const Bytes key = test::FromString("in place");
    const Bytes data = test::PatternBytes(4 * 500, 15);
    Stream a(key), b(key);
    Bytes x = data, y = data;
    TransformWordPair({&a.ks, x.data(), x.data(), 500, kEncrypt},
                      {&b.ks, y.data(), y.data(), 333, kEncrypt});
    const Bytes want = WholeBuffer(key, data, kEncrypt);
    EXPECT_EQ(x, want);
    // The shorter run stops at its count; the bytes after it stay as they were.
    EXPECT_TRUE(std::equal(y.begin(), y.begin() + 4 * 333, want.begin()));
    EXPECT_TRUE(std::equal(y.begin() + 4 * 333, y.end(), data.begin() + 4 * 333));
}

TEST(WordPair, TransformPairEqualsTwoTransformsFromAnyPhase) {
    // Entry phases 0 to 3 on either side, lengths short of a word, ending
    // inside one, and long enough to wrap the rings; one side empty.
    struct Case {
        std::size_t skipA, skipB;  // bytes each stream has run before
        std::size_t countA, countB;
        Direction direction;
    };
    const Case cases[] = {
        {0, 0, 4000, 4000, kEncrypt}, {1, 2, 3, 5000, kDecrypt}, {3, 0, 5001, 2, kEncrypt},
        {2, 3, 4097, 4099, kDecrypt}, {1, 1, 0, 700, kEncrypt},  {0, 3, 1, 0, kDecrypt},
        {0, 0, 0, 0, kEncrypt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "skips " << c.skipA << "/" << c.skipB << ", counts "
                                        << c.countA << "/" << c.countB << " "
                                        << NameOf(c.direction));
        const Bytes keyA = test::PatternBytes(7, 21), keyB = test::PatternBytes(300, 22);
        const Bytes inA = test::PatternBytes(6000, 23), inB = test::PatternBytes(6000, 24);
        Stream soloA(keyA), soloB(keyB), pairA(keyA), pairB(keyB);
        Bytes skip(4);
        for (KeyStream* ks : {&soloA.ks, &pairA.ks}) Transform(*ks, inA.data(), skip.data(), c.skipA, kEncrypt);
        for (KeyStream* ks : {&soloB.ks, &pairB.ks}) Transform(*ks, inB.data(), skip.data(), c.skipB, kEncrypt);

        Bytes wantA(inA.size()), wantB(inB.size()), gotA(inA.size()), gotB(inB.size());
        Transform(soloA.ks, inA.data(), wantA.data(), c.countA, c.direction);
        Transform(soloB.ks, inB.data(), wantB.data(), c.countB, c.direction);
        TransformPair({&pairA.ks, inA.data(), gotA.data(), c.countA},
                      {&pairB.ks, inB.data(), gotB.data(), c.countB}, c.direction);
        EXPECT_EQ(gotA, wantA);  // nothing past the run written either
        EXPECT_EQ(gotB, wantB);
        EXPECT_EQ(PositionOf(pairA.ks), PositionOf(soloA.ks));
        EXPECT_EQ(PositionOf(pairB.ks), PositionOf(soloB.ks));
    }
}

TEST(CopyKeyStream, CopyRunsOnLikeTheOriginalWithTablesOfItsOwn) {
    const Bytes key = test::PatternBytes(21, 16);
    const Bytes data = test::PatternBytes(3000, 17);
    for (std::size_t at : {0u, 1u, 514u, 1027u}) {  // word boundaries and words in progress
        SCOPED_TRACE(at);
        Stream original(key);
        Bytes first(at);
        TransformBytes(original.ks, data.data(), first.data(), static_cast<std::int32_t>(at),
                       kEncrypt);
        Stream copy(test::FromString("replaced"));
        ClearKeyStream(copy.ks);
        ASSERT_EQ(CopyKeyStream(copy.ks, original.ks), kInitOk);
        EXPECT_NE(copy.ks.keyTable, original.ks.keyTable);
        EXPECT_NE(copy.ks.feedbackTable, original.ks.feedbackTable);
        EXPECT_EQ(KeyTableOf(copy.ks), KeyTableOf(original.ks));
        EXPECT_EQ(PositionOf(copy.ks), PositionOf(original.ks));

        // The copy first, then the original over the same bytes: the copy
        // must not have moved the original's feedback ring.
        const auto rest = static_cast<std::int32_t>(data.size() - at);
        Bytes fromCopy(data.size() - at), fromOriginal(data.size() - at);
        TransformBytes(copy.ks, data.data() + at, fromCopy.data(), rest, kEncrypt);
        TransformBytes(original.ks, data.data() + at, fromOriginal.data(), rest, kEncrypt);
        EXPECT_EQ(fromCopy, fromOriginal);
        first.insert(first.end(), fromOriginal.begin(), fromOriginal.end());
        EXPECT_EQ(first, WholeBuffer(key, data, kEncrypt));
    }
}

TEST(CopyKeyStream, EachFailedAllocationLeavesTheCopyAndHeapAlone) {
    Stream original(test::PatternBytes(9, 18));
    AllocTracker tracker;
    for (int failing : {0, 1}) {
        tracker.FailAllocation(failing);
        KeyStream copy = PatternRecord();
        EXPECT_EQ(CopyKeyStream(copy, original.ks), kInitNoMemory);
        EXPECT_TRUE(SameRecord(copy, PatternRecord()));
        EXPECT_EQ(tracker.liveBlocks(), 0u);
    }
    KeyStream copy{};
    ASSERT_EQ(CopyKeyStream(copy, original.ks), kInitOk);
    ClearKeyStream(copy);
    EXPECT_EQ(tracker.liveBlocks(), 0u);
    EXPECT_EQ(tracker.dirtyReleases(), 0u);
    EXPECT_EQ(tracker.badReleases(), 0u);
}

}  // namespace
}  // namespace veltrano
