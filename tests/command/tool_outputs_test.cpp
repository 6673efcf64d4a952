// The command's bytes for files and pipes, and what it takes for its input
// and its output: every name of standard input and output, a device under
// any of its nodes, an input that changes size while read.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "tool_test.h"

namespace {

using namespace veltrano::test::command;

TEST_F(Tool, FilesAndPipesGiveTheOneShotBytes) {
    // 9 MiB and a bit runs the reading, transforming and writing buffers
    // round more than once and ends inside a word.
    for (std::size_t size : {0u, 1u, 4095u, 4096u, 4097u, (9u << 20) + 3}) {
        SCOPED_TRACE(size);
        const Bytes plain = PatternBytes(size, static_cast<std::uint32_t>(size) + 1);
        const Bytes cipher = OneShot(kKey, plain);
        WriteFile(in, plain);
        fs::remove(out);

        Result r = RunTool({{"encrypt", "-k", key, in, "-o", out}});
        ASSERT_EQ(r.exit, 0) << r.err;
        EXPECT_EQ(ReadFile(out), cipher);
        r = RunTool({{"decrypt", "-q", "-k", key, "-o", "-", out}});
        ASSERT_EQ(r.exit, 0) << r.err;
        EXPECT_EQ(r.out, plain);
        // On one core a single thread does the work: the same bytes.
        fs::remove(out);
        r = RunTool({.args = {"encrypt", "-k", key, in, "-o", out}, .oneCore = true});
        ASSERT_EQ(r.exit, 0) << r.err;
        EXPECT_EQ(ReadFile(out), cipher);
        r = RunTool({.args = {"decrypt", "-k", key}, .input = cipher, .oneCore = true});
        ASSERT_EQ(r.exit, 0) << r.err;
        EXPECT_EQ(r.out, plain);

        r = RunTool({{"encrypt", "-k", key}, plain});
        ASSERT_EQ(r.exit, 0) << r.err;
        EXPECT_EQ(r.out, cipher);
        r = RunTool({{"decrypt", "-k", key, "-"}, cipher});
        ASSERT_EQ(r.exit, 0) << r.err;
        EXPECT_EQ(r.out, plain);
    }
}

// Every name of standard input is data as "-" is: read from where standard
// input stands, here a file the shell has read 6 bytes of already, never
// opened anew from its first byte. Under -O the name still names the
// output; two names of it in one run are refused, since the second would
// find it at its end and write an empty output.
TEST_F(Tool, NamesOfStandardInputAreReadWhereItStands) {
    const Bytes message = veltrano::test::FromString("hello, world");
    constexpr std::size_t kRead = 6;
    const Bytes rest(message.begin() + kRead, message.end());
    WriteFile(in, message);
    const std::string link = dir.Path("in-link");
    fs::create_symlink(in, link);
    const std::string outDir = dir.Path("outputs");
    struct Row {
        std::string name;
        std::string underOutputDir;  // the output's name in -O; empty: none there
    };
    const Row rows[] = {
        {"-", ""},
        {"/dev/stdin", "stdin"},
        {"/dev/fd/0", "0"},
        {"/proc/self/fd/0", "0"},
        {in, "in.bin"},  // the file open there, by its own path
        {link, "in-link"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(out);
        Result r = RunTool({.args = {"encrypt", "-k", key, row.name, "-o", out}, .stdinPath = in, .stdinOffset = kRead});
        ASSERT_EQ(r.exit, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(ReadFile(out) == OneShot(kKey, rest));
        if (row.underOutputDir.empty()) continue;
        fs::remove_all(outDir);
        r = RunTool({.args = {"encrypt", "-k", key, "-O", outDir, row.name}, .stdinPath = in, .stdinOffset = kRead});
        ASSERT_EQ(r.exit, 0) << r.err;
        EXPECT_TRUE(ReadFile(outDir + "/" + row.underOutputDir) == OneShot(kKey, rest));
        EXPECT_EQ(Names(outDir), std::set<std::string>{row.underOutputDir});
    }
    fs::remove_all(outDir);
    const Result r = RunTool(
        {.args = {"encrypt", "-k", key, "-O", outDir, "/dev/stdin", in}, .stdinPath = in, .stdinOffset = kRead});
    EXPECT_EQ(r.exit, 2);
    EXPECT_EQ(r.err, "veltrano: '/dev/stdin' and '" + in + "' both name standard input, which can be read once\n");
    EXPECT_FALSE(fs::exists(outDir));
}

// Any name of the open standard output is standard output: written in
// place as "-" is, with or without -f, and the name itself stays as it was.
// Standard output is a file the test reads, or a pipe.
TEST_F(Tool, NamesOfStandardOutputAreStandardOutput) {
    const Bytes plain = PatternBytes(300'001, 21);
    WriteFile(in, plain);
    const Bytes cipher = OneShot(kKey, plain);
    const std::string so = dir.Path("so.vt");
    const std::string link = dir.Path("so-link");
    fs::create_symlink(so, link);
    struct stat system {};
    const bool systemLink = lstat("/dev/stdout", &system) == 0;
    for (const std::string& name : {std::string("/dev/stdout"), std::string("/dev/fd/1"),
                                    std::string("/proc/self/fd/1"), so, link}) {
        for (const bool force : {false, true}) {
            for (const bool toFile : {true, false}) {
                const bool namesTheFile = name == so || name == link;
                if (namesTheFile && !toFile) continue;
                SCOPED_TRACE(testing::Message() << "-o " << name << (force ? " -f" : "")
                                                << (toFile ? ", > so.vt" : ", | test"));
                WriteFile(so, {});
                const auto before = Names(dir.Path(""));
                std::vector<std::string> args = {"encrypt", "-k", key, in, "-o", name};
                if (force) args.push_back("-f");
                const Result r = RunTool({.args = args, .stdoutPath = toFile ? so : ""});
                EXPECT_EQ(r.exit, 0) << r.err;
                EXPECT_EQ(r.err, "");
                EXPECT_TRUE((toFile ? ReadFile(so) : r.out) == cipher);
                EXPECT_EQ(Names(dir.Path("")), before);  // nothing replaced, no temporary
                struct stat now {};
                if (systemLink) {  // the system's own name, as it was
                    ASSERT_EQ(lstat("/dev/stdout", &now), 0);
                    EXPECT_EQ(now.st_mode, system.st_mode);
                    EXPECT_EQ(now.st_ino, system.st_ino);
                }
            }
        }
    }
}

// A device is the input under any of its nodes: the same node, a second one
// made for the same device number, through -o, in -O's directory, or as
// standard output. Each is refused before anything is written, and the
// device holds what it held. A character device (the null device) shows
// the rule where a block device (a loop device) cannot be had.
TEST_F(Tool, ADeviceIsItsOwnInputUnderAnyOfItsNodes) {
    struct Device {
        const char* what;
        std::string node;
    };
    std::vector<Device> devices;
    if (mknod(dir.Path("null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0)
        devices.push_back({"character device", dir.Path("null")});
    WriteFile(dir.Path("backing"), PatternBytes(1 << 20, 22));
    const veltrano::test::LoopDevice loop(dir.Path("backing"));
    if (loop.attached() && mknod(dir.Path("loop").c_str(), S_IFBLK | 0600, loop.rdev()) == 0)
        devices.push_back({"block device", dir.Path("loop")});
    if (devices.empty()) GTEST_SKIP() << "needs root to make device nodes";
    fs::create_directory(dir.Path("sub"));
    for (const Device& device : devices) {
        struct stat st {};
        ASSERT_EQ(stat(device.node.c_str(), &st), 0);
        const std::string base = fs::path(device.node).filename().string();
        const std::string second = dir.Path("second-" + base);
        const std::string inDir = dir.Path("sub/" + base);
        for (const auto& node : {second, inDir})
            ASSERT_EQ(mknod(node.c_str(), (st.st_mode & S_IFMT) | 0600, st.st_rdev), 0) << node;
        const Bytes held = ReadFile(device.node);
        struct Row {
            const char* what;
            std::vector<std::string> args;
            std::string stdoutPath = {};
            std::string message = "cannot write to standard output: it is the input file";
        };
        const Row rows[] = {
            {"-o the same node", {"-o", device.node, device.node}, {},
             "cannot write '" + device.node + "': it is the input file"},
            {"-o a second node", {"-o", second, device.node}, {},
             "cannot write '" + second + "': it is the input file"},
            {"-O holding a node of it", {"-O", dir.Path("sub"), device.node}, {},
             "cannot write '" + inDir + "': it is the input file"},
            {"standard output to the same node", {device.node}, device.node},
            {"standard output to a second node", {device.node}, second},
            {"a second node into standard output", {second}, device.node},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(testing::Message() << device.what << ", " << row.what);
            std::vector<std::string> args = {"encrypt", "-f", "-k", key};
            args.insert(args.end(), row.args.begin(), row.args.end());
            const Result r = RunTool({.args = args, .stdoutPath = row.stdoutPath});
            EXPECT_EQ(r.exit, 1);
            EXPECT_EQ(r.err, "veltrano: " + row.message + "\n");
            EXPECT_TRUE(ReadFile(device.node) == held);
        }
        for (const auto& node : {second, inDir}) fs::remove(node);
    }
}

// An input that shrinks while it is read: the command says so and fails;
// one that grows: it says so, carries every byte through and succeeds. The
// output is a FIFO read here, so that the input changes as soon as the
// first bytes come out, long before the command has read it all (on one
// core it reads one 64 KiB buffer at a time).
TEST_F(Tool, AnInputThatChangesSizeWhileReadIsTold) {
    const Bytes data = PatternBytes(1'200'003, 8);
    const Bytes extra(100'000, 0x61);
    const std::string fifo = dir.Path("fifo");
    for (const bool shrink : {true, false}) {
        SCOPED_TRACE(shrink ? "shrinks" : "grows");
        WriteFile(in, data);
        fs::remove(fifo);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const int reading = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reading, 0);
        std::atomic<bool> ended{false};
        Bytes got;
        std::thread reader([&] {
            for (;;) {
                std::uint8_t chunk[65536];
                const ssize_t n = read(reading, chunk, sizeof chunk);
                if (n > 0) {
                    if (got.empty()) {
                        if (shrink) {
                            fs::resize_file(in, 700'001);
                        } else {
                            std::ofstream(in, std::ios::binary | std::ios::app)
                                .write(reinterpret_cast<const char*>(extra.data()),
                                       static_cast<std::streamsize>(extra.size()));
                        }
                    }
                    got.insert(got.end(), chunk, chunk + n);
                } else if (ended) {
                    break;
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        });
        const Result r = RunTool({.args = {"encrypt", "-q", "-k", key, in, "-o", fifo}, .oneCore = true});
        ended = true;
        reader.join();
        close(reading);
        if (shrink) {
            EXPECT_EQ(r.exit, 1);
            EXPECT_NE(r.err.find("cannot read '" + in + "': file size changed while reading"), std::string::npos)
                << r.err;
        } else {
            EXPECT_EQ(r.exit, 0);
            EXPECT_NE(r.err.find("warning: '" + in + "': file size changed while reading"), std::string::npos)
                << r.err;
            Bytes grown = data;
            grown.insert(grown.end(), extra.begin(), extra.end());
            EXPECT_TRUE(got == OneShot(kKey, grown));
        }
    }
}

}  // namespace
