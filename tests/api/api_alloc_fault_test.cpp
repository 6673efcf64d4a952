// Every export that sets up a key, with each of its allocations failed in
// turn: the documented code, nothing left allocated, nothing released
// unwiped, and a stream that another slot holds goes on as if nothing
// had happened.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "one_shot.h"
#include "support.h"
#include "veltrano.h"

namespace {

using veltrano::test::AllocTracker;
using veltrano::test::Bytes;

const Bytes kKey = veltrano::test::FromString("allocation key");
const auto kKeyLength = static_cast<std::int32_t>(kKey.size());
// Two slots, so that failures while setting up one can be seen to leave the other's stream alone.
constexpr std::int32_t kHeldSlot = 11;
constexpr std::int32_t kTargetSlot = 12;

TEST(AllocationFailures, EachOneInEveryExportThatSetsUpAKey) {
    veltrano::test::TempDir dir;
    const std::string in = dir.Path("in.bin");
    const std::string out = dir.Path("out.bin");
    const Bytes data = veltrano::test::PatternBytes(10001, 6);  // two full blocks and a short one
    veltrano::test::WriteFile(in, data);
    Bytes buffer(data.size(), 0);
    const auto n = static_cast<std::int32_t>(data.size());

    // A stream held throughout, cut before and after all the failures.
    const Bytes want = veltrano::test::OneShot(kKey, data);
    // The first 4099 bytes go through now and the other 5902 after all the failures; joined, they
    // must equal the one-shot result.
    Bytes held(data.size());
    ASSERT_EQ(Veltrano_CreateKeyStream(kKey.data(), kKeyLength, kHeldSlot), VELTRANO_OK);
    ASSERT_EQ(Veltrano_EncryptionS(data.data(), held.data(), 4099, kHeldSlot), VELTRANO_OK);

    // What a failed call must leave as it was, which picks the check made after each failure.
    enum class Leaves { kEmptySlot, kUntouchedBuffer, kUntouchedOutput };
    struct Row {
        const char* what;
        std::function<std::int32_t()> run;
        std::int32_t failed;
        Leaves leaves;
    };
    // The lambdas capture by reference, so each run works on the buffer and files as the loop has
    // just reset them.
    const Row rows[] = {
        {"create", [&] { return Veltrano_CreateKeyStream(kKey.data(), kKeyLength, kTargetSlot); },
         VELTRANO_SLOT_KEY_SETUP_FAILED, Leaves::kEmptySlot},
        {"one-shot encryption",
         [&] { return Veltrano_Encryption(data.data(), buffer.data(), kKey.data(), n, kKeyLength); },
         VELTRANO_KEY_SETUP_FAILED, Leaves::kUntouchedBuffer},
        {"one-shot decryption",
         [&] { return Veltrano_Decryption(data.data(), buffer.data(), kKey.data(), n, kKeyLength); },
         VELTRANO_KEY_SETUP_FAILED, Leaves::kUntouchedBuffer},
        {"file encryption",
         [&] { return Veltrano_FileEncryption(in.c_str(), out.c_str(), kKey.data(), kKeyLength); },
         VELTRANO_FILE_NO_MEMORY, Leaves::kUntouchedOutput},
        {"file decryption",
         [&] { return Veltrano_FileDecryption(in.c_str(), out.c_str(), kKey.data(), kKeyLength); },
         VELTRANO_FILE_NO_MEMORY, Leaves::kUntouchedOutput},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        int allocations = 0;
        {
            // A run without faults comes first: it proves that the row succeeds and counts its
            // allocations, which sets how many failures to try.
            AllocTracker tracker;
            ASSERT_EQ(row.run(), VELTRANO_OK);
            // The create row fills the slot, so it must be released before live blocks are
            // counted. The other rows leave it empty, and releasing an empty slot is expected to
            // give VELTRANO_OK as well.
            ASSERT_EQ(Veltrano_ReleaseKeyStream(kTargetSlot), VELTRANO_OK);
            allocations = tracker.allocations();
            EXPECT_EQ(tracker.liveBlocks(), 0u);
            EXPECT_EQ(tracker.dirtyReleases(), 0u);
        }
        ASSERT_GE(allocations, 3);  // the two tables and the scratch, at least
        // The index counts from zero: with 3 allocations, the runs fail number 0, 1 and 2 in turn,
        // each after the earlier ones have succeeded.
        for (int failing = 0; failing < allocations; ++failing) {
            SCOPED_TRACE(failing);
            // The successful run left its result here; zeros make any byte written by a failing
            // call show.
            std::fill(buffer.begin(), buffer.end(), 0);
            // Nothing is written before key setup: an old output stays.
            veltrano::test::WriteFile(out, Bytes(100, 0x77));
            {
                // A new tracker for each run starts the count again, and its scope ends before the
                // checks below do their own work.
                AllocTracker tracker;
                tracker.FailAllocation(failing);
                EXPECT_EQ(row.run(), row.failed);
                EXPECT_EQ(tracker.liveBlocks(), 0u);
                EXPECT_EQ(tracker.dirtyReleases(), 0u);
                EXPECT_EQ(tracker.badReleases(), 0u);
            }
            switch (row.leaves) {
                case Leaves::kEmptySlot:
                    // Asking for a single byte is enough to show that the failed create left no
                    // half-built stream in the slot.
                    EXPECT_EQ(Veltrano_EncryptionS(data.data(), buffer.data(), 1, kTargetSlot),
                              VELTRANO_SLOT_EMPTY);
                    break;
                case Leaves::kUntouchedBuffer:
                    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](auto b) { return b == 0; }));
                    break;
                case Leaves::kUntouchedOutput:
                    EXPECT_EQ(veltrano::test::ReadFile(out), Bytes(100, 0x77));
                    break;
            }
            // Holds for every row: a failed file call must not have touched its input either.
            EXPECT_EQ(veltrano::test::ReadFile(in), data);
        }
    }

    // Goes on at offset 4099 with the same slot. Had any failure moved, reset or freed the held
    // stream, these bytes would differ from the one-shot result.
    ASSERT_EQ(Veltrano_EncryptionS(data.data() + 4099, held.data() + 4099, n - 4099, kHeldSlot),
              VELTRANO_OK);
    EXPECT_EQ(held, want);
    EXPECT_EQ(Veltrano_ReleaseKeyStream(kHeldSlot), VELTRANO_OK);
}

}  // namespace
