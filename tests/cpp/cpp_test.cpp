// The C++ interface: streams cut anywhere and in place give the one-shot
// bytes; errors, allocation failures and wipes; the file helpers.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "one_shot.h"
#include "support.h"
#include "veltrano.h"
#include "veltrano.hpp"

namespace {

namespace fs = std::filesystem;
using veltrano::test::AllocTracker;
using veltrano::test::Bytes;
using veltrano::test::OneShot;

// The length is given because the text holds a NUL: built from the bare literal, the string would
// end after the 7 bytes "c++ key". The 17 bytes are those 7, the NUL, "with NUL" and the newline.
const std::string kKeyText("c++ key\0with NUL\n", 17);
// Built from kKeyText, so it must stay below it: globals in one source file are initialised in the
// order they are written.
const Bytes kKey = veltrano::test::FromString(kKeyText);

// Both forms return a view, not a copy, so the argument must outlive the span.
std::span<const std::byte> AsBytes(const Bytes& b) { return std::as_bytes(std::span(b)); }
std::span<const std::byte> AsBytes(const std::string& s) {
    return std::as_bytes(std::span(s.data(), s.size()));
}
// Copies library output into the type the test helpers return, so that the two can be compared
// with EXPECT_EQ.
Bytes ToBytes(std::span<const std::byte> s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    return Bytes(p, p + s.size());
}

// Runs data through one stream in random pieces, out of place or in place,
// each piece through the named call or through transform() at random.
Bytes ThroughStream(const Bytes& data, veltrano::Direction direction, bool inPlace,
                    std::mt19937& random) {
    const bool encrypt = direction == veltrano::Direction::encrypt;
    veltrano::Stream stream(kKeyText);
    // In place, the input is copied into out first and each call then overwrites its own piece
    // there. Out of place, out starts as zeros and data is only read.
    Bytes out = inPlace ? data : Bytes(data.size());
    std::size_t at = 0;
    while (at < data.size()) {
        // A piece may be 0 bytes long: at then stays put and the loop draws again, so empty calls
        // in mid-stream are tried too. The first term caps the last piece: with 5 bytes of data
        // and at = 3, no draw gives more than 2.
        const std::size_t n =
            std::min<std::size_t>(data.size() - at, std::uniform_int_distribution<>(0, 37)(random));
        // Drawn anew for each piece, so both call forms take turns on one stream and must carry on
        // from the same position.
        const bool named = random() % 2 == 0;
        auto* o = reinterpret_cast<std::byte*>(out.data() + at);
        if (inPlace) {
            if (named)
                encrypt ? stream.encrypt({o, n}) : stream.decrypt({o, n});
            else
                stream.transform({o, n}, direction);
        } else {
            const auto in = AsBytes(data).subspan(at, n);
            if (named)
                encrypt ? stream.encrypt(in, {o, n}) : stream.decrypt(in, {o, n});
            else
                stream.transform(in, {o, n}, direction);
        }
        at += n;
    }
    return out;
}

// The fixed seed makes a failing run repeatable. The small sizes lie around one 4-byte word, and
// 4099 is 1024 words and 3 bytes, so the stream also ends inside a word. With size 0 the loop in
// ThroughStream makes no call at all.
TEST(Stream, RandomCutsAndInPlaceGiveTheOneShotBytes) {
    std::mt19937 random(7);
    for (std::size_t size : {0u, 1u, 3u, 4u, 5u, 255u, 1000u, 4099u}) {
        const Bytes plain = veltrano::test::PatternBytes(size, static_cast<std::uint32_t>(size));
        const Bytes cipher = OneShot(kKey, plain);
        for (bool inPlace : {false, true}) {
            SCOPED_TRACE(testing::Message() << "size " << size << (inPlace ? " in place" : ""));
            // Both directions are checked against OneShot's result rather than against each other,
            // so an error that encrypting and decrypting share would still show.
            EXPECT_EQ(ThroughStream(plain, veltrano::Direction::encrypt, inPlace, random), cipher);
            EXPECT_EQ(ThroughStream(cipher, veltrano::Direction::decrypt, inPlace, random), plain);
        }
    }
}

// The calls that take a Direction give their named twins' bytes, both ways.
TEST(Direction, EachCallGivesTheBytesOfItsNamedTwin) {
    using veltrano::Direction;
    veltrano::test::TempDir dir;
    // Both lengths are one byte past a whole number of words (70001 = 4 * 17500 + 1, 3001 = 4 *
    // 750 + 1), and they differ widely, so the paired call below gets two spans of unequal length.
    const Bytes plain = veltrano::test::PatternBytes(70001, 5);
    const Bytes other = veltrano::test::PatternBytes(3001, 6);
    const Bytes cipher = OneShot(kKey, plain), otherCipher = OneShot(kKey, other);
    veltrano::test::WriteFile(dir.Path("p"), plain);
    veltrano::test::WriteFile(dir.Path("c"), cipher);
    veltrano::test::WriteFile(dir.Path("q"), other);
    veltrano::test::WriteFile(dir.Path("d"), otherCipher);
    const veltrano::Key key(kKeyText);
    // The last two members are references: a row is valid only while the buffers declared above
    // live.
    struct Row {
        Direction direction;
        const char *from, *otherFrom;
        const Bytes &want, &otherWant;
    };
    // The decrypt row is the encrypt row turned round: it reads the ciphertext files and wants the
    // plaintexts back.
    for (const Row& r : {Row{Direction::encrypt, "p", "q", cipher, otherCipher},
                         Row{Direction::decrypt, "c", "d", plain, other}}) {
        const bool encrypt = r.direction == Direction::encrypt;
        SCOPED_TRACE(encrypt ? "encrypt" : "decrypt");
        const Bytes& input = encrypt ? plain : cipher;
        const Bytes& otherInput = encrypt ? other : otherCipher;

        // Two streams from one key, both at its start, so each result can be compared with a
        // one-shot call on its own input.
        veltrano::Stream a(key), b(key);
        // transform_together works in place here, so it gets copies and the inputs stay whole for
        // the other row.
        std::vector<std::byte> x(AsBytes(input).begin(), AsBytes(input).end());
        std::vector<std::byte> y(AsBytes(otherInput).begin(), AsBytes(otherInput).end());
        veltrano::transform_together(a, x, b, y, r.direction);
        EXPECT_EQ(ToBytes(x), r.want);
        EXPECT_EQ(ToBytes(y), r.otherWant);

        // The tag gives the two directions separate output names, e1 to e4 and d1 to d4, in the
        // one directory.
        const std::string tag = encrypt ? "e" : "d";
        veltrano::transform_file(dir.Path(r.from), dir.Path(tag + "1"), AsBytes(kKeyText), r.direction);
        veltrano::transform_file(dir.Path(r.from), dir.Path(tag + "2"), kKeyText, r.direction);
        // The two pairs have different inputs: output 3 must match the single-file outputs 1 and
        // 2, while output 4 is checked apart against otherWant.
        const std::vector<veltrano::FilePair> pairs = {{dir.Path(r.from), dir.Path(tag + "3")},
                                                       {dir.Path(r.otherFrom), dir.Path(tag + "4")}};
        veltrano::transform_files(pairs, key, r.direction);
        for (const char* n : {"1", "2", "3"})
            EXPECT_EQ(veltrano::test::ReadFile(dir.Path(tag + n)), r.want) << n;
        EXPECT_EQ(veltrano::test::ReadFile(dir.Path(tag + "4")), r.otherWant);
    }
}

// The one-shot helper's bytes are tied to OneShot first; the stream and the text key are then
// compared with that result.
TEST(Stream, KeyFormsAndOneShotHelpersAgree) {
    const Bytes plain = veltrano::test::PatternBytes(777, 3);
    const auto key = AsBytes(kKeyText);  // the NUL and newline are key bytes
    const auto cipher = veltrano::encrypt(key, AsBytes(plain));
    EXPECT_EQ(ToBytes(cipher), OneShot(kKey, plain));
    EXPECT_EQ(ToBytes(veltrano::decrypt(key, cipher)), plain);

    veltrano::Stream fromSpan(key);
    std::vector<std::byte> out(plain.size());
    fromSpan.encrypt(AsBytes(plain), out);
    EXPECT_EQ(out, cipher);

    // A key held as text is the same bytes, without a terminator.
    const std::string text(kKeyText);
    EXPECT_EQ(veltrano::encrypt(text, AsBytes(plain)), cipher);
    EXPECT_EQ(ToBytes(veltrano::decrypt(text, cipher)), plain);
}

TEST(Stream, RejectsBadArgumentsAndMovedFromUse) {
    EXPECT_THROW(veltrano::Stream{std::string_view()}, std::invalid_argument);
    EXPECT_THROW(veltrano::encrypt(std::span<const std::byte>(), AsBytes(kKeyText)),
                 std::invalid_argument);
    EXPECT_THROW(veltrano::decrypt(std::string_view(), AsBytes(kKeyText)), std::invalid_argument);
    veltrano::Stream stream(kKeyText);
    // One byte short: input and output spans of unequal size must be refused, in both directions.
    std::vector<std::byte> in(8), out(7);
    EXPECT_THROW(stream.encrypt(in, out), std::invalid_argument);
    EXPECT_THROW(stream.decrypt(in, out), std::invalid_argument);

    // The move leaves the source testing false, and a call on it must throw logic_error, unlike
    // the invalid_argument for bad spans or keys.
    veltrano::Stream moved(std::move(stream));
    EXPECT_TRUE(moved);
    EXPECT_FALSE(stream);  // use after move is the point here
    EXPECT_THROW(stream.encrypt(in), std::logic_error);
}

TEST(Stream, EveryFailedAllocationThrowsAndLeavesNothing) {
    // Made before any stream, so that its counts take in the stream's allocations from the first
    // one.
    AllocTracker tracker;
    { veltrano::Stream probe(kKeyText); }
    // The probe run tells how many allocations one construction makes; the loop then fails number
    // 0, 1 and so on up to the last.
    const int allocations = tracker.allocations();
    // With a single allocation, no failure could come after an earlier success, which is the case
    // where blocks already taken must be given back.
    ASSERT_GT(allocations, 1);
    for (int i = 0; i < allocations; ++i) {
        SCOPED_TRACE(i);
        tracker.FailAllocation(i);
        EXPECT_THROW(veltrano::Stream{kKeyText}, std::bad_alloc);
        EXPECT_EQ(tracker.liveBlocks(), 0u);
    }
    EXPECT_EQ(tracker.dirtyReleases(), 0u);
    EXPECT_EQ(tracker.badReleases(), 0u);
}

TEST(Stream, DestructionAndMoveAssignmentWipeAndFree) {
    AllocTracker tracker;
    {
        veltrano::Stream a(kKeyText);
        veltrano::Stream b(std::string_view("other key"));
        std::vector<std::byte> data(1001);
        a.encrypt(data);  // leaves a word in progress in the record
        b = std::move(a);  // b's old stream goes here
        // Checked while both streams are still in scope, so the release must come from the
        // assignment itself and not from a destructor at the closing brace.
        EXPECT_GT(tracker.releases(), 0u);
    }
    EXPECT_EQ(tracker.liveBlocks(), 0u);
    EXPECT_EQ(tracker.dirtyReleases(), 0u);
    EXPECT_EQ(tracker.badReleases(), 0u);
}

class FileHelpers : public testing::Test {
protected:
    // Must stay the first member: in and out are initialised from it, in the order of declaration.
    veltrano::test::TempDir dir;
    std::string in = dir.Path("in.bin");
    std::string out = dir.Path("out.bin");
};

// An existing output is refused unless overwrite is asked for, as by the
// command and Python; then it is replaced.
TEST_F(FileHelpers, GiveTheOneShotBytesAndReplaceAnExistingOutputOnlyWhenAsked) {
    const Bytes plain = veltrano::test::PatternBytes(3 * 1024 * 1024 + 5, 9);  // several blocks
    const Bytes old(10, 1);
    veltrano::test::WriteFile(in, plain);
    veltrano::test::WriteFile(out, old);
    // A try block instead of EXPECT_THROW, since the error code is checked as well as the type.
    try {
        veltrano::encrypt_file(in, out, AsBytes(kKeyText));
        ADD_FAILURE() << "an existing output was replaced by default";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::file_exists);
    }
    EXPECT_EQ(veltrano::test::ReadFile(out), old);
    veltrano::encrypt_file(in, out, AsBytes(kKeyText), {.overwrite = true});
    EXPECT_EQ(veltrano::test::ReadFile(out), OneShot(kKey, plain));
    // No overwrite option is needed, as back.bin does not exist yet.
    veltrano::decrypt_file(out, dir.Path("back.bin"), AsBytes(kKeyText));
    EXPECT_EQ(veltrano::test::ReadFile(dir.Path("back.bin")), plain);
    EXPECT_EQ(veltrano::test::Names(dir.Path("")).size(), 3u);  // no temporary left beside them
}

// Memory runs out at each allocation of a file call in turn: the key's and
// the stream's tables fail the call with no output; the pump's ring only
// sends the file through one thread, which still gives its bytes. Nothing
// stays allocated, and every block went back wiped.
TEST_F(FileHelpers, EveryFailedAllocationFailsTheFileOrLeavesItWhole) {
    const Bytes plain = veltrano::test::PatternBytes(300'001, 5);  // more than one of the ring's buffers
    veltrano::test::WriteFile(in, plain);
    AllocTracker tracker;
    // This first run only counts the allocations. It leaves out.bin behind, which the loop has to
    // remove.
    veltrano::encrypt_file(in, out, AsBytes(kKeyText));
    const int allocations = tracker.allocations();
    ASSERT_GT(allocations, 2);
    int failed = 0, whole = 0;
    for (int i = 0; i < allocations; ++i) {
        SCOPED_TRACE("allocation " + std::to_string(i));
        // An existing output is refused by default, which would throw filesystem_error instead of
        // reaching the allocation under test. After a failed round there is nothing to remove, and
        // remove then just returns false.
        fs::remove(out);
        tracker.FailAllocation(i);
        bool done = false;
        try {
            veltrano::encrypt_file(in, out, AsBytes(kKeyText));
            // Set only once the call has returned, so it tells a finished file from a bad_alloc.
            // An exception of another type is not caught here and fails the test.
            done = true;
            EXPECT_EQ(veltrano::test::ReadFile(out), OneShot(kKey, plain));
        } catch (const std::bad_alloc&) {
        }
        ++(done ? whole : failed);
        EXPECT_EQ(tracker.liveBlocks(), 0u);
        // in.bin and out.bin after a success, in.bin alone after a failure.
        EXPECT_EQ(veltrano::test::Names(dir.Path("")).size(), done ? 2u : 1u);  // no temporary
    }
    // Both outcomes must turn up, or the loop would have shown only half of what it is for. The
    // whole-file one is asked for only where more than one CPU is usable.
    EXPECT_GT(failed, 0);
    if (veltrano::usable_cpus() > 1) {
        EXPECT_GT(whole, 0);  // the ring's, and one thread did the file
    }
    EXPECT_EQ(tracker.dirtyReleases(), 0u);
    EXPECT_EQ(tracker.badReleases(), 0u);
}

TEST_F(FileHelpers, FailuresThrowWithTheCodeAndLeaveFilesAsTheyWere) {
    const Bytes plain = veltrano::test::PatternBytes(100, 4);
    const Bytes old(50, 7);
    veltrano::test::WriteFile(in, plain);
    veltrano::test::WriteFile(out, old);
    // The link leads to the input, so writing through it would overwrite the file being read; the
    // row with "link" expects that to be refused just like naming the input twice.
    fs::create_symlink(in, dir.Path("link"));
    struct Row {
        std::string input, output;
        std::errc code;
    };
    // out.bin exists throughout, yet the first two rows expect the input's error and not
    // file_exists: trouble with the input is reported first. The same holds for the output that is
    // the input itself.
    const Row rows[] = {
        {dir.Path("missing"), out, std::errc::no_such_file_or_directory},
        {dir.Path(""), out, std::errc::is_a_directory},
        {in, in, std::errc::invalid_argument},
        {in, dir.Path("link"), std::errc::invalid_argument},
        {in, dir.Path("no/dir/out"), std::errc::no_such_file_or_directory},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.input + " -> " + row.output);
        try {
            veltrano::encrypt_file(row.input, row.output, AsBytes(kKeyText));
            ADD_FAILURE() << "no exception";
        } catch (const fs::filesystem_error& e) {
            // Compares two error codes, category included, so the exception must carry the generic
            // category's code and not merely an equivalent system one.
            EXPECT_EQ(e.code(), std::make_error_code(row.code));
        }
        EXPECT_EQ(veltrano::test::ReadFile(in), plain);
        EXPECT_EQ(veltrano::test::ReadFile(out), old);
        // in.bin, out.bin and the link: a failed call adds no file.
        EXPECT_EQ(veltrano::test::Names(dir.Path("")).size(), 3u);
    }
    // An empty key is an argument error, not a file error, and the next check shows that no output
    // was created for it.
    EXPECT_THROW(veltrano::encrypt_file(in, dir.Path("new"), std::span<const std::byte>{}), std::invalid_argument);
    EXPECT_FALSE(veltrano::test::FileExists(dir.Path("new")));
}

}  // namespace

// The expected strings come from the C functions rather than from literals, so a new version
// number needs no change here.
TEST(Version, StringsAreTheCLibrarysOwn) {
    EXPECT_EQ(veltrano::version(), Veltrano_GetVersion());
    EXPECT_EQ(veltrano::development_version(), Veltrano_GetDevelopmentVersion());
    EXPECT_EQ(veltrano::copyright(), Veltrano_GetCopyright());
}
