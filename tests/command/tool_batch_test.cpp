// Batches: several inputs at once under -O, each with its own bytes, the
// directory made as needed, and failures that leave nothing of their own
// file and are told in the order of the inputs.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <set>
#include <thread>

#include "tool_test.h"

namespace {

using namespace veltrano::test::command;

// With more files than threads each thread carries two at once, and a file
// that ends hands its place to the next; with no more, each has a thread.
// Sizes cross the read blocks' edges, end inside a word and include nothing.
TEST_F(Tool, SeveralFilesAtOnceEachGiveTheirOwnBytes) {
    const std::size_t sizes[] = {0, 1, 4095, 65536, 65539, 300'001, (1u << 20) + 3, 2 * 65536};
    std::vector<Bytes> plains;
    fs::create_directory(dir.Path("src"));
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        plains.push_back(PatternBytes(sizes[i], 40u + static_cast<std::uint32_t>(i)));
        WriteFile(dir.Path("src/f" + std::to_string(i)), plains.back());
    }
    struct Row {
        const char* jobs;
        std::size_t files;
        std::vector<std::string> extra = {};
    };
    const Row rows[] = {
        {"2", 8}, {"3", 8}, {"3", 5}, {"1", 3}, {"8", 8},
        {"2", 8, {"--one-file-per-thread"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "-j " << row.jobs << ", " << row.files << " files");
        fs::remove_all(dir.Path("enc"));
        fs::remove_all(dir.Path("dec"));
        std::vector<std::string> args = {"encrypt", "-j", row.jobs, "-k", key, "-O", dir.Path("enc")};
        std::vector<std::string> back = {"decrypt", "-j", row.jobs, "-k", key, "-O", dir.Path("dec")};
        for (const auto& a : row.extra) {
            args.push_back(a);
            back.push_back(a);
        }
        for (std::size_t i = 0; i < row.files; ++i) {
            args.push_back(dir.Path("src/f" + std::to_string(i)));
            back.push_back(dir.Path("enc/f" + std::to_string(i)));
        }
        Result r = RunTool({args});
        ASSERT_EQ(r.exit, 0) << r.err;
        EXPECT_EQ(r.err, "");
        for (std::size_t i = 0; i < row.files; ++i)
            EXPECT_EQ(ReadFile(dir.Path("enc/f" + std::to_string(i))), OneShot(kKey, plains[i])) << i;
        r = RunTool({back});
        ASSERT_EQ(r.exit, 0) << r.err;
        for (std::size_t i = 0; i < row.files; ++i)
            EXPECT_EQ(ReadFile(dir.Path("dec/f" + std::to_string(i))), plains[i]) << i;
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path("enc")), fs::directory_iterator()),
                  static_cast<std::ptrdiff_t>(row.files));
    }
}

// A file that fails while it shares a thread with another leaves nothing,
// and the other, and every later file, is done as if alone.
TEST_F(Tool, AFileThatFailsInABatchLeavesNothingAndTheOthersAreDone) {
    struct Input {
        std::string name;   // under src/, or an absolute path
        std::size_t size;   // written when under src/
        bool fails;
    };
    struct Row {
        const char* what;
        const char* jobs;
        std::vector<Input> inputs;
        std::string message;
        rlim_t fileSizeLimit = 0;
    };
    // With -j 1 and the 1 MiB limit on every file: "big" has "tiny" and then
    // "b" beside it and reaches the limit while "d" is beside it.
    const Row rows[] = {
        {"a write fails mid-stream", "1",
         {{"big", 3u << 20, true}, {"tiny", 10, false}, {"b", 800u << 10, false}, {"d", 500u << 10, false}},
         "cannot write '" + dir.Path("out/big") + "': File too large", 1 << 20},
        {"a read fails", "1", {{"first", 2u << 20, false}, {"/proc/self/mem", 0, true}, {"last", 70'000, false}},
         "cannot read '/proc/self/mem': Input/output error"},
        {"an input is missing", "2",
         {{"a", 200'000, false}, {"b", 1000, false}, {"missing", 0, true}, {"c", 65536, false},
          {"e", 3, false}},
         "cannot open '" + dir.Path("src/missing") + "': No such file or directory"},
    };
    fs::create_directory(dir.Path("src"));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(dir.Path("out"));
        fs::create_directory(dir.Path("out"));
        std::vector<std::string> args = {"encrypt", "-j", row.jobs, "-k", key, "-O", dir.Path("out")};
        std::map<std::string, Bytes> expected;  // output name: its bytes
        for (std::size_t i = 0; i < row.inputs.size(); ++i) {
            const Input& input = row.inputs[i];
            const bool absolute = input.name.front() == '/';
            const std::string path = absolute ? input.name : dir.Path("src/" + input.name);
            if (!absolute && !input.fails) {
                const Bytes plain = PatternBytes(input.size, 70u + static_cast<std::uint32_t>(i));
                WriteFile(path, plain);
                expected[input.name] = OneShot(kKey, plain);
            } else if (!absolute && input.size > 0) {
                WriteFile(path, PatternBytes(input.size, 1));
            }
            args.push_back(path);
        }
        const Result r = RunTool({.args = args, .fileSizeLimit = row.fileSizeLimit});
        EXPECT_EQ(r.exit, 1);
        EXPECT_EQ(r.err, "veltrano: " + row.message + "\n");
        std::map<std::string, Bytes> written;
        for (const auto& e : fs::directory_iterator(dir.Path("out")))
            written[e.path().filename().string()] = ReadFile(e.path().string());
        EXPECT_TRUE(written == expected);  // nothing of the failed file, not even a temporary
        for (const auto& [name, bytes] : expected) EXPECT_EQ(written[name], bytes) << name;
    }
}

TEST_F(Tool, BatchOutputsKeepTheirNamesUnderADirectoryMadeAsNeeded) {
    const mode_t mask = umask(0);
    umask(mask);
    std::vector<Bytes> plains;
    std::vector<std::string> names = {"a.log", "b", "c.tar.gz"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        plains.push_back(PatternBytes(1000 + i, static_cast<std::uint32_t>(i)));
        WriteFile(dir.Path(names[i]), plains.back());
    }
    const std::string enc = dir.Path("made/for/enc/");
    const std::string dec = dir.Path("dec");
    std::vector<std::string> args = {"encrypt", "-k", key, "--suffix", ".vt", "-O", enc};
    for (const auto& name : names) args.push_back(dir.Path(name));
    Result r = RunTool({args});
    ASSERT_EQ(r.exit, 0) << r.err;
    for (const auto* made : {"made", "made/for", "made/for/enc"}) {
        struct stat st {};
        ASSERT_EQ(stat(dir.Path(made).c_str(), &st), 0) << made;
        EXPECT_EQ(st.st_mode & 07777, 0700 & ~mask) << made;
    }
    args = {"decrypt", "-k", key, "--suffix", ".vt", "-O", dec};
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(ReadFile(enc + names[i] + ".vt"), OneShot(kKey, plains[i])) << names[i];
        args.push_back(enc + names[i] + ".vt");
    }
    r = RunTool({args});
    ASSERT_EQ(r.exit, 0) << r.err;
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(ReadFile(dec + "/" + names[i]), plains[i]) << names[i];
}

// Failures are told in the order of the inputs, whichever thread meets its
// own first: here the first input fails last, after it has been fed from a
// pipe for a while, and the others fail at once.
TEST_F(Tool, BatchFailuresAreToldInTheOrderOfTheInputs) {
    const std::string fifo = dir.Path("slow");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(dir.Path("out"));
    WriteFile(dir.Path("good"), PatternBytes(1000, 23));
    std::thread feeder([&] {
        int fd = -1;
        for (int waited = 0; fd < 0 && waited < 30'000; waited += 5) {
            fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) usleep(5000);
        }
        if (fd < 0) return;
        fcntl(fd, F_SETFL, 0);
        usleep(200'000);  // the others have long failed
        const Bytes chunk = PatternBytes(2 << 20, 24);  // over the size limit below
        [[maybe_unused]] const ssize_t n = write(fd, chunk.data(), chunk.size());
        close(fd);
    });
    std::vector<std::string> args = {"encrypt", "-j", "4", "-k", key, "-O", dir.Path("out"), fifo};
    std::string expected = "veltrano: cannot write '" + dir.Path("out/slow") + "': File too large\n";
    for (const char* name : {"gone-1", "gone-2", "good", "gone-3"}) {
        args.push_back(dir.Path(name));
        if (name != std::string("good"))
            expected += "veltrano: cannot open '" + dir.Path(name) + "': No such file or directory\n";
    }
    // Killed should the feeder give up before the command opens the FIFO,
    // which would wait for a writer for ever; generous for valgrind.
    const Result r = RunTool({.args = args, .fileSizeLimit = 1 << 20, .timeoutMs = 120'000});
    feeder.join();
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.err, expected);
    EXPECT_TRUE(ReadFile(dir.Path("out/good")) == OneShot(kKey, PatternBytes(1000, 23)));
}

// An output that exists in -O's directory as a device (here links to
// /dev/full and /dev/null) is written in place, never replaced, beside the
// files the batch writes; the failures of both are told in the order of
// the inputs. A few inputs, and enough that the command reads the
// directory's names once instead of looking at each output.
TEST_F(Tool, InPlaceAndBatchFailuresAreToldInTheOrderOfTheInputs) {
    for (const int more : {0, 40}) {
        SCOPED_TRACE(testing::Message() << more << " more inputs");
        fs::remove_all(dir.Path("out"));
        fs::create_directory(dir.Path("out"));
        fs::create_symlink("/dev/full", dir.Path("out/full"));
        fs::create_symlink("/dev/null", dir.Path("out/null"));
        for (const char* name : {"full", "null", "good"}) WriteFile(dir.Path(name), PatternBytes(1000, 25));
        std::vector<std::string> args = {"encrypt", "-q", "-j", "2", "-k", key, "-O", dir.Path("out")};
        std::set<std::string> outputs = {"full", "null", "good"};
        for (int i = 0; i < more; ++i) {
            std::string name = "more-";
            name += std::to_string(i);
            WriteFile(dir.Path(name), PatternBytes(100, 26));
            args.push_back(dir.Path(name));
            outputs.insert(name);
        }
        for (const char* name : {"gone-1", "full", "null", "good", "gone-2"}) args.push_back(dir.Path(name));
        const Result r = RunTool({.args = args});
        EXPECT_EQ(r.exit, 1);
        EXPECT_EQ(r.err, "veltrano: cannot open '" + dir.Path("gone-1") + "': No such file or directory\n"
                         "veltrano: cannot write '" + dir.Path("out/full") + "': No space left on device\n"
                         "veltrano: cannot open '" + dir.Path("gone-2") + "': No such file or directory\n");
        EXPECT_TRUE(ReadFile(dir.Path("out/good")) == OneShot(kKey, PatternBytes(1000, 25)));
        EXPECT_TRUE(fs::is_symlink(dir.Path("out/full")) && fs::is_symlink(dir.Path("out/null")));
        EXPECT_EQ(Names(dir.Path("out")), outputs);
    }
}

}  // namespace
