// The batch file helpers: the bytes of one-shot calls for every file of a
// batch, on one thread and several, and per-file failures that leave the
// other files done and the failed ones without output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "one_shot.h"
#include "support_process.h"
#include "veltrano.hpp"

namespace {

namespace fs = std::filesystem;
using veltrano::test::Bytes;
using veltrano::test::OneShot;

const std::string kKeyText("batch key\0x", 11);
const Bytes kKey = veltrano::test::FromString(kKeyText);

std::span<const std::byte> KeyBytes() { return std::as_bytes(std::span(kKeyText.data(), kKeyText.size())); }

// Sizes that end at each phase, at and past a page, and past one piece of
// a thread's buffer, in an order that makes the two files of a pair end at
// different times.
constexpr std::size_t kSizes[] = {(1 << 20) + 3, 0, 4095, 1, 4096, 1 << 20, 5};

enum class KeyForm { kPrepared, kBytes, kText };

void RunBatch(const std::vector<veltrano::FilePair>& pairs, KeyForm form, bool encrypt,
              unsigned threads, const veltrano::FileOptions& options = {}, bool pairing = true) {
    if (!pairing) {
        veltrano::transform_files(pairs, KeyBytes(), encrypt ? veltrano::Direction::encrypt : veltrano::Direction::decrypt,
                                  options, {.threads = threads, .pairing = false});
        return;
    }
    switch (form) {
    case KeyForm::kPrepared: {
        const veltrano::Key key(kKeyText);
        encrypt ? veltrano::encrypt_files(pairs, key, options, threads)
                : veltrano::decrypt_files(pairs, key, options, threads);
        break;
    }
    case KeyForm::kBytes:
        encrypt ? veltrano::encrypt_files(pairs, KeyBytes(), options, threads)
                : veltrano::decrypt_files(pairs, KeyBytes(), options, threads);
        break;
    case KeyForm::kText:
        encrypt ? veltrano::encrypt_files(pairs, std::string_view(kKeyText), options, threads)
                : veltrano::decrypt_files(pairs, std::string_view(kKeyText), options, threads);
        break;
    }
}

TEST(BatchFiles, EveryFileGetsTheOneShotBytes) {
    struct Row {
        std::size_t files;
        unsigned threads;
        KeyForm form;
        bool encrypt;
        bool pairing = true;
    };
    const Row rows[] = {
        {0, 1, KeyForm::kPrepared, true},  {1, 1, KeyForm::kPrepared, true},
        {2, 1, KeyForm::kBytes, true},     {3, 1, KeyForm::kText, false},
        {7, 1, KeyForm::kPrepared, false}, {1, 3, KeyForm::kBytes, false},
        {2, 3, KeyForm::kText, true},      {3, 3, KeyForm::kPrepared, true},
        {7, 3, KeyForm::kBytes, true},     {7, 3, KeyForm::kText, false},
        {7, 0, KeyForm::kPrepared, true},  // one thread per usable CPU
        {7, 3, KeyForm::kBytes, false, false},  // one file a thread, each carried alone
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.files) + " files, threads " + std::to_string(row.threads) +
                     (row.encrypt ? ", encrypt" : ", decrypt") + ", key form " +
                     std::to_string(static_cast<int>(row.form)) + (row.pairing ? "" : ", no pairing"));
        veltrano::test::TempDir dir;
        std::vector<veltrano::FilePair> pairs;
        std::vector<Bytes> inputs;
        for (std::size_t i = 0; i < row.files; ++i) {
            inputs.push_back(veltrano::test::PatternBytes(kSizes[i % std::size(kSizes)],
                                                          static_cast<std::uint32_t>(i + 1)));
            pairs.emplace_back(dir.Path("in" + std::to_string(i)), dir.Path("out" + std::to_string(i)));
            veltrano::test::WriteFile(pairs.back().first, inputs.back());
        }
        RunBatch(pairs, row.form, row.encrypt, row.threads, {}, row.pairing);
        for (std::size_t i = 0; i < row.files; ++i)
            EXPECT_EQ(veltrano::test::ReadFile(pairs[i].second), OneShot(kKey, inputs[i], row.encrypt))
                << "file " << i << " of " << kSizes[i % std::size(kSizes)] << " bytes";
        EXPECT_EQ(veltrano::test::Names(dir.Path("")).size(), 2 * row.files);  // no temporary left
    }
}

// The end of a batch: with no more files left than threads, those in
// flight and those left are moved on by every thread in turn, and a file
// that is then alone is carried to its end through the pump from wherever
// it stands. Every file count around the threads' multiples, a large file
// that ends last and a failing one among the last: each file is done once,
// with its own bytes, or fails alone, and the progress count reaches the
// total.
TEST(BatchFiles, TheLastFilesOfABatchAllEndWithTheirOwnBytes) {
    struct Row {
        unsigned threads;
        std::size_t files;
    };
    const Row rows[] = {{1, 2}, {1, 6}, {2, 3}, {2, 5}, {2, 11}, {3, 4}, {3, 9}, {3, 16}, {4, 13}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.files << " files on " << row.threads << " threads");
        veltrano::test::TempDir dir;
        std::vector<veltrano::FilePair> pairs;
        std::vector<Bytes> inputs;
        const std::size_t large = row.files - 1, failing = row.files >= 3 ? row.files - 3 : row.files;
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < row.files; ++i) {
            // Past the pump's threshold even after the pieces it had paired.
            const std::size_t size = i == large ? (std::size_t{5} << 18) + 5 : (i * 7919) % 40'000 + 1;
            inputs.push_back(veltrano::test::PatternBytes(size, static_cast<std::uint32_t>(i + 3)));
            pairs.emplace_back(dir.Path("in" + std::to_string(i)), dir.Path("out" + std::to_string(i)));
            veltrano::test::WriteFile(pairs.back().first, inputs.back());
            if (i == failing)
                veltrano::test::WriteFile(pairs.back().second, Bytes(2, 2));
            else
                total += size;
        }
        std::atomic<std::uint64_t> written{0};
        std::vector<std::size_t> failed;
        try {
            veltrano::transform_files(pairs, KeyBytes(), veltrano::Direction::encrypt, {.sync = false},
                                      {.threads = row.threads, .progress = &written});
        } catch (const veltrano::FilesError& e) {
            for (const auto& f : e.failures()) failed.push_back(f.index);
        }
        EXPECT_EQ(failed, failing < row.files ? std::vector<std::size_t>{failing} : std::vector<std::size_t>{});
        EXPECT_EQ(written.load(), total);
        for (std::size_t i = 0; i < row.files; ++i) {
            EXPECT_EQ(veltrano::test::ReadFile(pairs[i].second), i == failing ? Bytes(2, 2) : OneShot(kKey, inputs[i]))
                << "file " << i;
        }
        EXPECT_EQ(veltrano::test::Names(dir.Path("")).size(), 2 * row.files);  // no temporary left
    }
}

// A batch of many new files reads the names its directory holds once
// rather than look up each output: what stands at an output when it starts
// is refused as for a lone file, before a byte of its input is read, and
// so is what appears at one it did not list while it runs (here while it
// waits on an input that is a FIFO), by the naming, which never replaces.
// The rest are done.
TEST(BatchFiles, WhatStandsAtTheOutputsOrAppearsThereIsRefusedAsForOneFile) {
    using Reason = veltrano::FileError::Reason;
    veltrano::test::TempDir dir;
    const std::string out = dir.Path("out");
    ASSERT_TRUE(fs::create_directory(out));
    const int held = open(dir.Path("held").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    const std::string heldName = "/proc/self/fd/" + std::to_string(held);
    constexpr std::size_t kFiles = 40, kFifo = 20;
    std::vector<veltrano::FilePair> pairs;
    std::vector<Bytes> inputs;
    for (std::size_t i = 0; i < kFiles; ++i) {
        inputs.push_back(veltrano::test::PatternBytes(3000 + i, static_cast<std::uint32_t>(i + 1)));
        pairs.emplace_back(dir.Path("in" + std::to_string(i)), out + "/f" + std::to_string(i));
        if (i != kFifo) veltrano::test::WriteFile(pairs.back().first, inputs.back());
    }
    ASSERT_EQ(mkfifo(pairs[kFifo].first.c_str(), 0600), 0);
    struct Obstacle {
        std::size_t index;
        std::function<void(const std::string&)> make;
        Reason reason;
    };
    const auto regular = [](const std::string& at) { veltrano::test::WriteFile(at, Bytes(4, 4)); };
    const auto fifo = [](const std::string& at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); };
    const auto directory = [](const std::string& at) { ASSERT_TRUE(fs::create_directory(at)); };
    const auto intoProc = [&](const std::string& at) { fs::create_symlink(heldName, at); };
    const auto dangling = [&](const std::string& at) { fs::create_symlink(dir.Path("nowhere"), at); };
    const std::vector<Obstacle> before = {{3, regular, Reason::exists},       {5, fifo, Reason::not_regular},
                                          {7, directory, Reason::is_directory}, {9, intoProc, Reason::not_regular},
                                          {11, dangling, Reason::exists}};
    const std::vector<Obstacle> meanwhile = {{30, regular, Reason::exists},
                                             {32, fifo, Reason::not_regular},
                                             {34, directory, Reason::is_directory},
                                             {36, intoProc, Reason::not_regular}};
    for (const Obstacle& o : before) o.make(pairs[o.index].second);
    // Opened for writing only once the batch opens it for reading: the
    // batch then has only the files around it in flight.
    std::thread feeder([&] {
        const int fd = open(pairs[kFifo].first.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        for (const Obstacle& o : meanwhile) o.make(pairs[o.index].second);
        (void)!write(fd, inputs[kFifo].data(), inputs[kFifo].size());
        close(fd);
    });
    std::map<std::size_t, Reason> failed;
    std::atomic<std::uint64_t> written{0};
    try {
        veltrano::transform_files(pairs, KeyBytes(), veltrano::Direction::encrypt, {},
                                  {.threads = 1, .progress = &written});
    } catch (const veltrano::FilesError& e) {
        for (const auto& f : e.failures()) failed.emplace(f.index, f.error.reason());
    }
    feeder.join();
    close(held);
    std::map<std::size_t, Reason> expected;
    for (const auto* list : {&before, &meanwhile})
        for (const Obstacle& o : *list) expected.emplace(o.index, o.reason);
    EXPECT_EQ(failed, expected);
    // Every file's bytes but those refused at the start.
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < kFiles; ++i) total += inputs[i].size();
    for (const Obstacle& o : before) total -= inputs[o.index].size();
    EXPECT_EQ(written.load(), total);
    std::set<std::string> names;
    for (std::size_t i = 0; i < kFiles; ++i) {
        names.insert("f" + std::to_string(i));
        if (expected.count(i) == 0) {
            EXPECT_EQ(veltrano::test::ReadFile(pairs[i].second), OneShot(kKey, inputs[i])) << "file " << i;
        }
    }
    EXPECT_EQ(veltrano::test::ReadFile(pairs[3].second), Bytes(4, 4));
    EXPECT_EQ(veltrano::test::ReadFile(pairs[30].second), Bytes(4, 4));
    EXPECT_TRUE(veltrano::test::ReadFile(dir.Path("held")).empty());
    EXPECT_EQ(veltrano::test::Names(out), names);  // no temporary, nothing replaced
}

TEST(BatchFiles, FailedFilesLeaveNoOutputAndTheOthersAreDone) {
    for (unsigned threads : {1u, 3u}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        veltrano::test::TempDir dir;
        const Bytes plain = veltrano::test::PatternBytes((1 << 20) + 3, 7);
        const Bytes old(20, 9);
        for (const char* name : {"a", "b", "c", "d"}) veltrano::test::WriteFile(dir.Path(name), plain);
        veltrano::test::WriteFile(dir.Path("taken"), old);
        fs::create_symlink(dir.Path("c"), dir.Path("link-to-c"));
        using Reason = veltrano::FileError::Reason;
        struct Row {
            std::string input, output;
            std::errc code;  // {} for a file that must succeed
            Reason reason = {};
            bool namesOutput = false;  // the error's path is the output, else the input
        };
        const Row rows[] = {
            {dir.Path("a"), dir.Path("a.out"), {}},
            {dir.Path("missing"), dir.Path("missing.out"), std::errc::no_such_file_or_directory,
             Reason::open_input},
            {dir.Path("b"), dir.Path("taken"), std::errc::file_exists, Reason::exists, true},
            {dir.Path("b"), dir.Path("b.out"), {}},
            {dir.Path("c"), dir.Path("c"), std::errc::invalid_argument, Reason::same_file},
            {dir.Path("c"), dir.Path("link-to-c"), std::errc::invalid_argument, Reason::same_file},
            {dir.Path("d"), dir.Path("no/such/dir/out"), std::errc::no_such_file_or_directory,
             Reason::open_directory, true},
            {dir.Path(""), dir.Path("dir.out"), std::errc::is_a_directory, Reason::open_input},
            {dir.Path("d"), dir.Path("d.out"), {}},
        };
        std::vector<veltrano::FilePair> pairs;
        for (const Row& row : rows) pairs.emplace_back(row.input, row.output);
        const std::size_t before = veltrano::test::Names(dir.Path("")).size();

        std::vector<veltrano::FileFailure> failures;
        try {
            RunBatch(pairs, KeyForm::kPrepared, true, threads, {.overwrite = false});
            ADD_FAILURE() << "no FilesError";
        } catch (const veltrano::FilesError& e) {
            failures = e.failures();
            // One prefix, the batch's, then the first failure in its own words.
            const std::string what = e.what();
            EXPECT_EQ(what.rfind("veltrano: 6 files failed, the first: ", 0), 0u) << what;
            EXPECT_EQ(what.find("veltrano: ", 1), std::string::npos) << what;
            EXPECT_EQ(what.find("filesystem error"), std::string::npos) << what;
            EXPECT_NE(what.find(dir.Path("missing")), std::string::npos) << what;
        }

        std::size_t next = 0;
        for (std::size_t i = 0; i < std::size(rows); ++i) {
            SCOPED_TRACE(rows[i].input + " -> " + rows[i].output);
            if (rows[i].code == std::errc{}) {
                EXPECT_EQ(veltrano::test::ReadFile(rows[i].output), OneShot(kKey, plain));
                continue;
            }
            ASSERT_LT(next, failures.size());
            EXPECT_EQ(failures[next].index, i);  // in the order of the list
            EXPECT_EQ(failures[next].error.code(), std::make_error_code(rows[i].code));
            EXPECT_EQ(failures[next].error.reason(), rows[i].reason);
            EXPECT_EQ(failures[next].error.path1(), rows[i].namesOutput ? rows[i].output : rows[i].input);
            // The pair's two names where the collision is between them.
            EXPECT_EQ(failures[next].error.path2(), rows[i].reason == Reason::same_file ? rows[i].output : "");
            ++next;
        }
        EXPECT_EQ(next, failures.size());
        for (const char* name : {"a", "b", "c", "d"}) EXPECT_EQ(veltrano::test::ReadFile(dir.Path(name)), plain);
        EXPECT_EQ(veltrano::test::ReadFile(dir.Path("taken")), old);
        EXPECT_FALSE(veltrano::test::FileExists(dir.Path("missing.out")));
        EXPECT_FALSE(veltrano::test::FileExists(dir.Path("dir.out")));
        EXPECT_EQ(veltrano::test::Names(dir.Path("")).size(), before + 3);  // the three outputs, no temporaries
    }
}

// Memory runs out at each allocation in turn, once or from then on, on one
// thread and several: key setup fails the call before any file. Otherwise a
// thread that cannot have its buffer or a file's stream leaves the work to
// the others or, once they are over, to the calling thread, so one failed
// allocation costs no file; memory that stays short fails the files that
// cannot be done, each with ENOMEM and no output, and never the process.
// Nothing is left allocated or unwiped, and no temporary is left.
TEST(BatchFiles, EveryFailedAllocationFailsCleanly) {
    veltrano::test::TempDir dir;
    std::vector<veltrano::FilePair> pairs;
    std::vector<Bytes> inputs;
    for (std::size_t size : {5000, 0, 3, 70'000, 1, 4096, 2}) {
        inputs.push_back(veltrano::test::PatternBytes(size, static_cast<std::uint32_t>(size)));
        pairs.emplace_back(dir.Path("in" + std::to_string(size)), dir.Path("out" + std::to_string(size)));
        veltrano::test::WriteFile(pairs.back().first, inputs.back());
    }
    std::vector<Bytes> wanted;  // before any allocation fails: the oracle allocates too
    for (const Bytes& input : inputs) wanted.push_back(OneShot(kKey, input));
    const auto removeOutputs = [&] {
        for (const auto& p : pairs) fs::remove(p.second);
    };
    for (const unsigned threads : {1u, 3u, 8u})
    for (const bool stays : {false, true}) {
        SCOPED_TRACE(testing::Message() << threads << " threads, " << (stays ? "memory stays short" : "one allocation"));
        veltrano::test::AllocTracker tracker;
        veltrano::encrypt_files(pairs, KeyBytes(), {}, threads);
        // With several threads the count varies from run to run: a few past it.
        const int allocations = tracker.allocations() + 4;
        removeOutputs();
        bool sawBadAlloc = false, sawEveryFileFail = false, sawAllDone = false;
        for (int i = 0; i < allocations; ++i) {
            SCOPED_TRACE("allocation " + std::to_string(i));
            stays ? tracker.FailAllocationsFrom(i) : tracker.FailAllocation(i);
            std::vector<bool> failed(pairs.size(), false);
            try {
                veltrano::encrypt_files(pairs, KeyBytes(), {}, threads);
                sawAllDone = true;
            } catch (const std::bad_alloc&) {
                sawBadAlloc = true;
                failed.assign(pairs.size(), true);
            } catch (const veltrano::FilesError& e) {
                EXPECT_TRUE(stays) << "a file failed for one allocation: " << e.what();
                for (const auto& f : e.failures()) {
                    EXPECT_EQ(f.error.code(), std::errc::not_enough_memory);
                    EXPECT_EQ(f.error.reason(), veltrano::FileError::Reason::no_memory);
                    EXPECT_EQ(f.error.path1(), pairs[f.index].first);
                    failed[f.index] = true;
                }
                if (e.failures().size() == pairs.size()) sawEveryFileFail = true;
            }
            for (std::size_t j = 0; j < pairs.size(); ++j) {
                if (failed[j])
                    EXPECT_FALSE(veltrano::test::FileExists(pairs[j].second)) << j;
                else
                    EXPECT_EQ(veltrano::test::ReadFile(pairs[j].second), wanted[j]) << j;
            }
            EXPECT_EQ(tracker.liveBlocks(), 0u);
            removeOutputs();
            EXPECT_EQ(veltrano::test::Names(dir.Path("")).size(), pairs.size());  // the inputs alone: no temporaries
        }
        EXPECT_TRUE(sawBadAlloc && sawAllDone);
        EXPECT_EQ(sawEveryFileFail, stays);
        EXPECT_EQ(tracker.dirtyReleases(), 0u);
        EXPECT_EQ(tracker.badReleases(), 0u);
    }
}

// Many small files, as in a user's folder, and their one-shot bytes.
struct SmallFiles {
    SmallFiles(const veltrano::test::TempDir& dir, std::size_t count) {
        fs::create_directory(dir.Path("in"));
        fs::create_directory(dir.Path("out"));
        for (std::size_t i = 0; i < count; ++i) {
            const std::string name = "f" + std::to_string(i);
            inputs.push_back(veltrano::test::PatternBytes(i % 300 + 1, static_cast<std::uint32_t>(i)));
            pairs.emplace_back(dir.Path("in/" + name), dir.Path("out/" + name));
            veltrano::test::WriteFile(pairs.back().first, inputs.back());
        }
    }
    // In a child: 0 when every file was done with its bytes, 1 when some
    // failed, each alone with `code` and no output, 2 for anything else.
    int Check(const std::function<void()>& run, std::errc code) const {
        bool someFailed = false;
        std::vector<bool> failed(pairs.size(), false);
        try {
            run();
        } catch (const veltrano::FilesError& e) {
            for (const auto& f : e.failures()) {
                if (f.error.code() != std::make_error_code(code)) return 2;
                failed[f.index] = someFailed = true;
            }
        }
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            if (failed[i] ? veltrano::test::FileExists(pairs[i].second)
                          : veltrano::test::ReadFile(pairs[i].second) != OneShot(kKey, inputs[i]))
                return 2;
        }
        // No temporary, named or not.
        if (veltrano::test::Names(fs::path(pairs.front().second).parent_path()).size() !=
            static_cast<std::size_t>(std::count(failed.begin(), failed.end(), false)))
            return 2;
        return someFailed ? 1 : 0;
    }
    std::vector<veltrano::FilePair> pairs;
    std::vector<Bytes> inputs;
};

// The process's address space as it stands, in a child: what its limit is
// set from.
rlim_t AddressSpaceNow() {
    std::ifstream statm("/proc/self/statm");
    rlim_t pages = 0;
    statm >> pages;
    return pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}

// Under an address-space limit far short of the threads asked for (each
// stack is 8 MiB of it), the batch runs on the threads it can start and
// the memory they leave: nothing aborts, and a file fails only for want of
// memory, alone, with no output. Room for a hundred threads or so, for
// some tens, and for hardly more than one.
TEST(BatchFiles, AnAddressSpaceLimitNeverAbortsTheBatch) {
    veltrano::test::TempDir dir;
    const SmallFiles files(dir, 300);
    const auto run = [&](unsigned threads, rlim_t room) {
        return veltrano::test::InChild([&] {
            const rlimit limit{AddressSpaceNow() + room, AddressSpaceNow() + room};
            if (setrlimit(RLIMIT_AS, &limit) != 0) return 90;
            return files.Check([&] { veltrano::encrypt_files(files.pairs, KeyBytes(), {.sync = false}, threads); },
                               std::errc::not_enough_memory);
        });
    };
    if (run(1, rlim_t{64} << 20) != 0)
        GTEST_SKIP() << "a batch does not run under an address-space limit here (a sanitizer, valgrind)";
    for (const rlim_t room : {rlim_t{1000} << 20, rlim_t{600} << 20, rlim_t{24} << 20})
    for (const unsigned threads : {128u, 256u, 1024u}) {
        SCOPED_TRACE(testing::Message() << threads << " threads in " << (room >> 20) << " MiB");
        for (const auto& p : files.pairs) fs::remove(p.second);
        const int result = run(threads, room);
        EXPECT_TRUE(result == 0 || result == 1) << result;
    }
}

// Under a limit on descriptors that leaves room for a few files at a time,
// a file that finds none waits for another to end and is done: every file
// is, at any thread count, new or replaced. With room for none, each fails
// alone with EMFILE.
TEST(BatchFiles, ADescriptorLimitWaitsForFilesInFlight) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's runtime needs descriptors of its own (its checks of memory open a pipe)";
#endif
    if (veltrano::test::UnderValgrind()) GTEST_SKIP() << "valgrind keeps descriptors of its own under the limit";
    if (veltrano::test::UnderEmulator())
        GTEST_SKIP() << "the emulator keeps descriptors of its own under the limit, more as it is loaded";
    veltrano::test::TempDir dir;
    const SmallFiles files(dir, 2000);
    const auto run = [&](unsigned threads, rlim_t descriptors, bool overwrite) {
        return veltrano::test::InChild([&] {
            // The lowest free descriptor tells how many are taken.
            const int lowest = ::dup(0);
            if (lowest < 0) return 90;
            ::close(lowest);
            const rlimit limit{static_cast<rlim_t>(lowest) + descriptors, static_cast<rlim_t>(lowest) + descriptors};
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 91;
            return files.Check([&] {
                veltrano::encrypt_files(files.pairs, KeyBytes(), {.overwrite = overwrite, .sync = false}, threads);
            }, std::errc::too_many_files_open);
        });
    };
    struct Row {
        unsigned threads;
        rlim_t descriptors;  // beyond those taken
        bool overwrite;
        int result;          // Check's
    };
    const Row rows[] = {
        {1, 4, false, 0},  {2, 4, false, 0},  {8, 4, false, 0}, {8, 12, false, 0}, {64, 12, false, 0},
        {8, 4, true, 0},   {64, 12, true, 0}, {8, 1, false, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.threads << " threads, " << row.descriptors << " descriptors"
                                        << (row.overwrite ? ", replacing" : ""));
        if (!row.overwrite)
            for (const auto& p : files.pairs) fs::remove(p.second);
        EXPECT_EQ(run(row.threads, row.descriptors, row.overwrite), row.result);
    }
}

TEST(BatchFiles, KeyErrorsComeBeforeAnyFileIsTouched) {
    veltrano::test::TempDir dir;
    veltrano::test::WriteFile(dir.Path("in"), Bytes(10, 1));
    const std::vector<veltrano::FilePair> pairs = {{dir.Path("in"), dir.Path("out")}};
    EXPECT_THROW(veltrano::encrypt_files(pairs, std::span<const std::byte>{}), std::invalid_argument);
    EXPECT_THROW(veltrano::decrypt_files(pairs, std::string_view{}), std::invalid_argument);
    veltrano::Key key(kKeyText);
    const veltrano::Key moved(std::move(key));
    EXPECT_THROW(veltrano::encrypt_files(pairs, key), std::logic_error);
    EXPECT_FALSE(veltrano::test::FileExists(dir.Path("out")));
}

// A braced list of pairs is a batch as a vector of them is, in each of the
// calls that take a list, for every form of key.
TEST(BatchFiles, ABracedListOfPairsIsABatch) {
    veltrano::test::TempDir dir;
    const Bytes a = veltrano::test::PatternBytes(4097, 1), b = veltrano::test::PatternBytes(5, 2);
    veltrano::test::WriteFile(dir.Path("a"), a);
    veltrano::test::WriteFile(dir.Path("b"), b);
    const veltrano::Key key(kKeyText);
    veltrano::encrypt_files({{dir.Path("a"), dir.Path("a.vt")}, {dir.Path("b"), dir.Path("b.vt")}}, key);
    EXPECT_EQ(veltrano::test::ReadFile(dir.Path("a.vt")), OneShot(kKey, a, true));
    EXPECT_EQ(veltrano::test::ReadFile(dir.Path("b.vt")), OneShot(kKey, b, true));
    veltrano::decrypt_files({{dir.Path("a.vt"), dir.Path("a.out")}}, std::string_view(kKeyText), {}, 2);
    EXPECT_EQ(veltrano::test::ReadFile(dir.Path("a.out")), a);
    veltrano::transform_files({{dir.Path("b.vt"), dir.Path("b.out")}}, KeyBytes(), veltrano::Direction::decrypt,
                              {}, {.threads = 1});
    EXPECT_EQ(veltrano::test::ReadFile(dir.Path("b.out")), b);
}

// The hooks a program that reports as it goes needs: the observer hears of
// every temporary, created and removed, beside its target and outstanding
// at no end; the progress count reaches the bytes of the files that were
// done. Replacing outputs makes every file's temporary take a name, with
// or without unnamed files.
struct Recorder final : veltrano::AtomicFile::Observer {
    std::unique_lock<std::mutex> lock() override { return std::unique_lock(mutex); }
    void created(const fs::path& temporary) override {
        EXPECT_TRUE(fs::exists(temporary)) << temporary;
        EXPECT_TRUE(live.insert(temporary).second) << temporary;
        created_.push_back(temporary);
    }
    void removed(const fs::path& temporary) override { EXPECT_EQ(live.erase(temporary), 1u) << temporary; }
    std::mutex mutex;
    std::set<fs::path> live;
    std::vector<fs::path> created_;
};

TEST(BatchFiles, TheObserverHearsOfEveryTemporaryAndProgressReachesTheTotal) {
    for (unsigned threads : {1u, 2u, 8u}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        veltrano::test::TempDir dir;
        std::vector<veltrano::FilePair> pairs;
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < std::size(kSizes); ++i) {
            pairs.emplace_back(dir.Path("in" + std::to_string(i)), dir.Path("out" + std::to_string(i)));
            veltrano::test::WriteFile(pairs.back().first, veltrano::test::PatternBytes(kSizes[i], 50));
            veltrano::test::WriteFile(pairs.back().second, Bytes(3, 3));
            total += kSizes[i];
        }
        pairs.emplace_back(dir.Path("missing"), dir.Path("missing.out"));  // fails before any temporary
        Recorder recorder;
        std::atomic<std::uint64_t> written{0};
        EXPECT_THROW(veltrano::transform_files(pairs, KeyBytes(), veltrano::Direction::encrypt, {.overwrite = true},
                                             {.threads = threads, .observer = &recorder, .progress = &written}),
                     veltrano::FilesError);
        EXPECT_EQ(written.load(), total);
        EXPECT_TRUE(recorder.live.empty());
        std::set<fs::path> targets;
        for (const auto& temporary : recorder.created_) {
            const std::string name = temporary.filename().string();
            const auto tag = name.find(".veltrano-");
            ASSERT_NE(tag, std::string::npos) << temporary;
            targets.insert(temporary.parent_path() / name.substr(1, tag - 1));
        }
        for (std::size_t i = 0; i < std::size(kSizes); ++i) {
            EXPECT_EQ(targets.count(pairs[i].second), 1u) << pairs[i].second;
            EXPECT_EQ(veltrano::test::ReadFile(pairs[i].second),
                      OneShot(kKey, veltrano::test::PatternBytes(kSizes[i], 50)));
        }
        EXPECT_EQ(targets.size(), std::size(kSizes));
    }
}

// An input that shrinks while it is read: the bytes read are no whole state
// of the file, so that file fails and leaves nothing. One that grows is read
// to its end and done, and the observer hears of it. The input changes as
// soon as its output's temporary is made, after its size was taken and
// before its first byte is read (named temporaries, so without /proc).
struct SizeChanger final : veltrano::AtomicFile::Observer {
    std::string input;
    bool shrink = false;
    bool changed = false;
    std::vector<std::pair<fs::path, std::string>> warnings;
    std::mutex mutex;
    std::unique_lock<std::mutex> lock() override { return std::unique_lock(mutex); }
    void created(const fs::path&) override {
        if (changed) return;
        changed = true;
        if (shrink) {
            fs::resize_file(input, 50'000);
        } else {
            std::ofstream(input, std::ios::binary | std::ios::app) << std::string(1000, 'x');
        }
    }
    void removed(const fs::path&) override {}
    void warning(const fs::path& file, std::string_view what, std::error_code) override {
        warnings.emplace_back(file, std::string(what));
    }
};

TEST(BatchFiles, AnInputThatChangesSizeWhileReadIsToldAndFailsWhenItShrank) {
    if (!veltrano::test::CanHideProc()) GTEST_SKIP() << "needs root and mount namespaces, for named temporaries";
    const Bytes data = veltrano::test::PatternBytes(100'000, 9);
    // Alone, a file goes through the pump; with a second file on the one
    // thread, the two are paired and read piece by piece.
    for (const bool paired : {false, true})
    for (const bool shrink : {true, false}) {
        SCOPED_TRACE(std::string(shrink ? "shrinks" : "grows") + (paired ? ", paired" : ", alone"));
        veltrano::test::TempDir dir;
        const std::string in = dir.Path("in"), out = dir.Path("out");
        veltrano::test::WriteFile(in, data);
        veltrano::test::WriteFile(dir.Path("other"), data);
        // 0: done and told, 1: failed as it should, others: what went wrong.
        const int result = veltrano::test::InChild([&] {
            if (!veltrano::test::HideProc()) return 90;
            SizeChanger changer;
            changer.input = in;
            changer.shrink = shrink;
            std::vector<veltrano::FilePair> pairs = {{in, out}};
            if (paired) pairs.emplace_back(dir.Path("other"), dir.Path("other.out"));
            try {
                veltrano::transform_files(pairs, KeyBytes(), veltrano::Direction::encrypt, {},
                                          {.threads = 1, .observer = &changer});
            } catch (const veltrano::FilesError& e) {
                const auto& error = e.failures().at(0).error;
                return error.code() == std::errc::io_error && error.path1() == in &&
                               std::string_view(error.what()).find("file size changed while reading") !=
                                   std::string_view::npos
                           ? 1
                           : 2;
            }
            const std::vector<std::pair<fs::path, std::string>> told = {{in, "file size changed while reading"}};
            return changer.warnings == told ? 0 : 3;
        });
        EXPECT_EQ(result, shrink ? 1 : 0);
        if (shrink) {
            auto names = veltrano::test::Names(dir.Path(""));
            EXPECT_EQ(names.erase("other.out"), paired ? 1u : 0u);
            EXPECT_EQ(names, (std::set<std::string>{"in", "other"}));
        } else {
            Bytes grown = data;
            grown.insert(grown.end(), 1000, 'x');
            EXPECT_EQ(veltrano::test::ReadFile(out), OneShot(kKey, grown));
        }
    }
}

// The failure callback: each failure once, in the order of the list, with
// what FilesError then lists, and only once every file before it is over
// (a file done before it has its output by then). Failures at the start, in
// the middle, at the end and everywhere, among files of very different
// sizes, so that later files end first; with fewer threads than files
// (pairs) and more (one each). A callback that throws is not called again
// and its exception comes out of the call.
TEST(BatchFiles, FailuresComeToTheCallbackInTheOrderOfTheList) {
    struct Row {
        std::vector<std::size_t> failing;
    };
    const Row rows[] = {{{0}}, {{6}}, {{0, 1}}, {{1, 3, 4}}, {{2, 6}}, {{0, 1, 2, 3, 4, 5, 6}}, {{}}};
    for (unsigned threads : {1u, 2u, 3u, 16u}) {
        for (const Row& row : rows) {
            std::string failing;
            for (std::size_t i : row.failing) failing += std::to_string(i) + " ";
            SCOPED_TRACE("threads " + std::to_string(threads) + ", failing " + failing);
            veltrano::test::TempDir dir;
            std::vector<veltrano::FilePair> pairs;
            std::vector<bool> fails(std::size(kSizes), false);
            for (std::size_t i : row.failing) fails[i] = true;
            for (std::size_t i = 0; i < std::size(kSizes); ++i) {
                pairs.emplace_back(dir.Path("in" + std::to_string(i)), dir.Path("out" + std::to_string(i)));
                veltrano::test::WriteFile(pairs[i].first, veltrano::test::PatternBytes(kSizes[i], 9));
                // An output that exists fails the file; the rest are new.
                if (fails[i]) veltrano::test::WriteFile(pairs[i].second, Bytes(1, 1));
            }
            std::vector<std::size_t> told;
            const auto failed = [&](const veltrano::FileFailure& f) {
                EXPECT_EQ(f.error.code(), std::errc::file_exists);
                EXPECT_EQ(f.error.path1(), pairs[f.index].second);
                for (std::size_t j = 0; j < f.index; ++j) {
                    if (fails[j]) continue;
                    EXPECT_TRUE(veltrano::test::FileExists(pairs[j].second)) << j << " not over";
                }
                told.push_back(f.index);
            };
            std::vector<std::size_t> listed;
            try {
                veltrano::transform_files(pairs, KeyBytes(), veltrano::Direction::encrypt, {}, {.threads = threads, .failed = failed});
            } catch (const veltrano::FilesError& e) {
                for (const auto& f : e.failures()) listed.push_back(f.index);
            }
            EXPECT_EQ(told, row.failing);
            EXPECT_EQ(listed, row.failing);
        }
    }

    veltrano::test::TempDir dir;
    std::vector<veltrano::FilePair> pairs;
    for (const char* name : {"a", "b", "c"}) pairs.emplace_back(dir.Path(name), dir.Path(std::string(name) + ".out"));
    veltrano::test::WriteFile(pairs[1].first, Bytes(10, 1));
    int calls = 0;
    EXPECT_THROW(veltrano::transform_files(pairs, KeyBytes(), veltrano::Direction::encrypt, {},
                                         {.threads = 2,
                                          .failed =
                                              [&](const veltrano::FileFailure&) {
                                                  ++calls;
                                                  throw std::runtime_error("caller's");
                                              }}),
                 std::runtime_error);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(veltrano::test::FileExists(pairs[1].second));
}

}  // namespace
