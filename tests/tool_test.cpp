// The veltrano command, run as a program: its bytes are the one-shot bytes
// for files and pipes, it refuses what could harm an input or an output,
// and it takes keys from a file, the environment or the terminal.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "one_shot.h"
#include "support_process.h"
#include "veltrano.h"
#include "version.h"

namespace {

namespace fs = std::filesystem;
using veltrano::test::Bytes;
using veltrano::test::Names;
using veltrano::test::OneShot;
using veltrano::test::Result;
using veltrano::test::RunTool;
using veltrano::test::FileExists;
using veltrano::test::PatternBytes;
using veltrano::test::ReadFile;
using veltrano::test::WriteFile;

// The key file's bytes: a NUL and the trailing newline are part of the key.
const Bytes kKey = veltrano::test::FromString(std::string("tool\0key\n", 9));

class Tool : public testing::Test {
protected:
    veltrano::test::TempDir dir;
    std::string key = dir.Path("key");
    std::string in = dir.Path("in.bin");
    std::string out = dir.Path("out.bin");
    void SetUp() override { veltrano::test::WriteKeyFile(key, kKey); }
};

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

TEST_F(Tool, KeySources) {
    const Bytes plain = PatternBytes(1000, 5);
    WriteFile(in, plain);
    const Bytes envKey = veltrano::test::FromString("from the environment");
    struct Row {
        const char* what;
        std::vector<std::string> keyArgs;
        std::vector<std::string> env;
        Bytes expected;
    };
    const Row rows[] = {
        {"file with a NUL and a trailing newline", {"-k", key}, {}, OneShot(kKey, plain)},
        {"environment", {"--key-env", "VELTRANO_TEST_KEY"},
         {"VELTRANO_TEST_KEY=from the environment"}, OneShot(envKey, plain)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::string> args = {"encrypt", in};
        args.insert(args.end(), row.keyArgs.begin(), row.keyArgs.end());
        const Result r = RunTool({args, {}, {}, row.env});
        ASSERT_EQ(r.exit, 0) << r.err;
        EXPECT_EQ(r.out, row.expected);
    }
    // A key file that is standard input, by any of its names or as the
    // file open there, is read from there as -k - is: the data must then
    // come from a file, and from standard input it is refused, not taken
    // for the key. The identity row has the key file itself as standard
    // input.
    struct StdinKey {
        std::string name;
        bool identity = false;
    };
    for (const StdinKey& k : {StdinKey{"-"}, StdinKey{"/dev/stdin"}, StdinKey{"/dev/fd/0"},
                              StdinKey{"/proc/self/fd/0"}, StdinKey{key, true}}) {
        for (const bool dataFromStdin : {false, true}) {
            SCOPED_TRACE(k.name + (dataFromStdin ? ", data from standard input" : ", data from a file"));
            fs::remove(out);
            std::vector<std::string> args = {"encrypt", "-k", k.name, "-o", out};
            if (!dataFromStdin) args.push_back(in);
            const Result r = RunTool({.args = args,
                                      .input = k.identity ? Bytes{} : kKey,
                                      .stdinPath = k.identity ? key : ""});
            if (dataFromStdin) {
                EXPECT_EQ(r.exit, 2);
                EXPECT_EQ(r.err, "veltrano: -k " + k.name +
                                     " reads the key from standard input, but the data comes from there "
                                     "too; name the input file\n");
                EXPECT_FALSE(FileExists(out));
            } else {
                ASSERT_EQ(r.exit, 0) << r.err;
                EXPECT_TRUE(ReadFile(out) == OneShot(kKey, plain));
            }
        }
    }
    // A typed key file: its newline stays unless asked to go, and only one.
    const std::string typed = dir.Path("typed.key");
    veltrano::test::WriteKeyFile(typed, veltrano::test::FromString("typed key\n"));
    for (bool trim : {false, true}) {
        SCOPED_TRACE(trim ? "trimmed" : "as it is");
        std::vector<std::string> args = {"decrypt", "-k", typed, in};
        if (trim) args.push_back("--key-trim-newline");
        const Result r = RunTool({args});
        ASSERT_EQ(r.exit, 0) << r.err;
        EXPECT_EQ(r.out, OneShot(veltrano::test::FromString(trim ? "typed key" : "typed key\n"), plain,
                                 false));
        // Decryption too: that is where the newline shows, as wrong bytes.
        EXPECT_EQ(r.err, trim ? "" : "veltrano: note: the key file '" + typed +
                                         "' ends in a newline, which is part of the key "
                                         "(--key-trim-newline drops it)\n");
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

// A key file that group or others can read is warned of, as ssh does for
// its keys, and still used. Standard input is the caller's redirect, by
// whichever name, and is never judged.
TEST_F(Tool, WarnsOfAKeyFileOthersCanRead) {
    const Bytes plain = PatternBytes(100, 3);
    WriteFile(in, plain);
    const std::string warning = "veltrano: warning: the key file '" + key + "' is readable by others (mode ";
    struct Row {
        mode_t mode;
        std::string keyName;  // the key file itself, or a name of standard input open on it
        bool warned;
    };
    // Each read bit alone; the command runs once a row, which valgrind makes slow.
    const Row rows[] = {
        {0600, key, false}, {0400, key, false}, {0640, key, true}, {0604, key, true},
        {0644, "-", false}, {0644, "/dev/stdin", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.mode) + " " + row.keyName);
        ASSERT_EQ(chmod(key.c_str(), row.mode), 0);
        fs::remove(out);
        const bool fromStdin = row.keyName != key;
        const Result r = RunTool({.args = {"encrypt", "-k", row.keyName, in, "-o", out},
                                  .stdinPath = fromStdin ? key : ""});
        ASSERT_EQ(r.exit, 0) << r.err;
        EXPECT_TRUE(ReadFile(out) == OneShot(kKey, plain));
        if (!row.warned) {
            EXPECT_EQ(r.err, "");
            continue;
        }
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(row.mode));
        EXPECT_EQ(r.err, warning + mode + "): keep keys in files only their owner can read (chmod 600)\n");
    }
}

// Where a file system's modes are the mount's (an exFAT stick, here through
// FUSE), chmod cannot mend them: its key files are not warned of.
TEST_F(Tool, AKeyFileWhoseModesAreTheMountsIsNotWarnedOf) {
    const std::string mkfs = "/usr/sbin/mkfs.exfat", fuse = "/usr/sbin/mount.exfat-fuse";
    if (geteuid() != 0 || !veltrano::test::CanOwnMountTable())
        GTEST_SKIP() << "needs root and a mount table of its own";
    if (access(mkfs.c_str(), X_OK) != 0 || access(fuse.c_str(), X_OK) != 0 || access("/dev/fuse", R_OK) != 0)
        GTEST_SKIP() << "needs mkfs.exfat (exfatprogs), mount.exfat-fuse (exfat-fuse) and /dev/fuse";
    const std::string image = dir.Path("stick.img"), node = dir.Path("stick"), mnt = dir.Path("mnt");
    WriteFile(image, {});
    fs::resize_file(image, 4 << 20);
    if (veltrano::test::InChild([&]() -> int {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            veltrano::test::Exec({mkfs, image});
        }) != 0)
        GTEST_SKIP() << "mkfs.exfat failed";
    const veltrano::test::LoopDevice loop(image);
    if (!loop.attached() || mknod(node.c_str(), S_IFBLK | 0600, loop.rdev()) != 0)
        GTEST_SKIP() << "no loop device here";
    fs::create_directory(mnt);
    WriteFile(in, PatternBytes(100, 4));
    const std::string err = dir.Path("err");
    // 77: no mount; 78: the file system keeps the modes after all.
    const int status = veltrano::test::InChild([&] {
        if (!veltrano::test::OwnMountTable()) return 77;
        if (veltrano::test::InChild([&]() -> int { veltrano::test::Exec({fuse, "-o", "umask=022", node, mnt}); }) != 0)
            return 77;
        const std::string onStick = mnt + "/secret.key";
        WriteFile(onStick, kKey);
        struct stat st {};
        int exit = 78;
        if (stat(onStick.c_str(), &st) == 0 && (st.st_mode & 044) != 0 && chmod(onStick.c_str(), 0600) == 0 &&
            stat(onStick.c_str(), &st) == 0 && (st.st_mode & 044) != 0) {
            const Result r = RunTool({{"encrypt", "-k", onStick, in, "-o", out}});
            WriteFile(err, veltrano::test::FromString(r.err));
            exit = r.exit;
        }
        umount2(mnt.c_str(), 0);  // which ends the FUSE daemon
        return exit;
    });
    if (status == 77) GTEST_SKIP() << "cannot mount an exFAT file system here";
    if (status == 78) GTEST_SKIP() << "this exFAT keeps the modes chmod sets";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(veltrano::test::ReadText(err), "");
    EXPECT_TRUE(ReadFile(out) == OneShot(kKey, ReadFile(in)));
}

// Each mistake a user makes on the command line gets one plain message and
// the documented status, before any work is done.
TEST_F(Tool, CommandLineMessages) {
    WriteFile(in, PatternBytes(100, 3));
    const std::string typed = dir.Path("typed.key");
    veltrano::test::WriteKeyFile(typed, veltrano::test::FromString("hunter2\n"));
    const std::string newline = dir.Path("newline.key");  // nothing left once trimmed
    veltrano::test::WriteKeyFile(newline, veltrano::test::FromString("\n"));
    const std::string outDir = dir.Path("outputs");
    fs::create_directory(outDir);
    WriteFile(outDir + "/in.bin", {});
    const std::string jobs = "--jobs must be a whole number from 1 to 1024";
    const std::string tarHint = " (a directory goes as an archive: tar c '" + outDir + "' | veltrano encrypt ...)\n";
    const std::string note = "veltrano: note: the key file '" + typed +
                             "' ends in a newline, which is part of the key (--key-trim-newline drops it)\n";
    struct Row {
        std::vector<std::string> args;
        int exit;
        std::string message;   // the whole of stderr holds it; empty: stderr is empty
        Bytes input = {};      // standard input
    };
    const Row rows[] = {
        {{"encrypt", "-k", key, "-j", "0", in}, 2, jobs},
        {{"encrypt", "-k", key, "-j", "-1", in}, 2, jobs},
        {{"encrypt", "-k", key, "-j", "abc", in}, 2, jobs},
        {{"encrypt", "-k", key, "-j", "2.5", in}, 2, jobs},
        {{"encrypt", "-k", key, "-j", "1025", in}, 2, jobs},
        {{"encrypt", "-k", key, "--jobs", "99999999999999999999", in}, 2, jobs},
        {{"frobnicate", "-k", key, in}, 2, "unknown command 'frobnicate'; try 'veltrano --help'"},
        {{}, 2, "veltrano: no command given: name encrypt or decrypt; try 'veltrano --help'\n"},
        {{"--frob"}, 2, "veltrano: no command given: name encrypt or decrypt; try 'veltrano --help'\n"},
        // The parser's own findings, in the command's voice.
        {{"encrypt", "--frob", "-k", key, in}, 2,
         "veltrano: the following argument was not expected: --frob; try 'veltrano --help'\n"},
        {{"encrypt", "-q", "--progress", "-k", key, in}, 2, "veltrano: --progress excludes --quiet; try 'veltrano --help'\n"},
        {{"encrypt", "-k", dir.Path("none"), in}, 2,
         "key file '" + dir.Path("none") + "': No such file or directory"},
        {{"encrypt", "-k", "-"}, 2, "-k - reads the key from standard input, but the data comes from there too",
         PatternBytes(10, 1)},
        {{"encrypt", "-k", "-", "-", "-o", out}, 2, "-k - reads the key from standard input"},
        {{"encrypt", "-k", key, "--suffix", ".vt", in}, 2, "--suffix needs --output-dir"},
        {{"encrypt", "-k", key, in, key}, 2, "veltrano: several inputs need --output-dir\n"},
        {{"encrypt", "-k", key, "-O", outDir, "-"}, 2, "veltrano: standard input cannot go to --output-dir\n"},
        {{"encrypt", "-k", key, "-O", outDir, in + "/.."}, 2,
         "veltrano: '" + in + "/..' names no file to write into --output-dir\n"},
        {{"encrypt", "-k", key, "-O", outDir, in, in}, 2,
         "veltrano: two inputs would both be written to '" + outDir + "/in.bin'\n"},
        {{"encrypt", "-k", newline, "--key-trim-newline", in, "-o", out}, 2, "veltrano: the key is empty\n"},
        {{"encrypt", "--key-env", "VELTRANO_TEST_UNSET_KEY", in, "-o", out}, 2,
         "veltrano: environment variable 'VELTRANO_TEST_UNSET_KEY' is not set\n"},
        {{"encrypt", "-k", key, "--suffix", "/../x", "-O", outDir, in}, 2,
         "--suffix '/../x' holds a '/': it must end a file name"},
        {{"decrypt", "-k", key, "--suffix", ".vt", "-O", outDir, in}, 2,
         "'" + in + "' does not end in '.vt'"},
        {{"encrypt", "-k", key, "-O", in + "/sub", in, key}, 1,
         "cannot create directory '" + in + "/sub': Not a directory"},
        // One slash between the directory and the name, however -O ends.
        {{"encrypt", "-k", key, "-O", outDir + "/", in}, 1,
         "cannot write '" + outDir + "/in.bin': File exists"},
        // A directory as input: how one is encrypted instead, from the
        // command's own pipeline and from the batch helpers (-j 1, two files).
        {{"encrypt", "-k", key, outDir, "-o", out}, 1, "cannot open '" + outDir + "': Is a directory" + tarHint},
        {{"encrypt", "-k", key, "-j", "1", "-O", dir.Path("batch"), outDir, in}, 1,
         "cannot open '" + outDir + "': Is a directory" + tarHint},
        {{"encrypt", "-k", typed, in, "-o", out}, 0, note},
        {{"encrypt", "-k", typed, "--key-trim-newline", in, "-o", dir.Path("trimmed")}, 0, ""},
        {{"encrypt", "-k", key, in, "-o", dir.Path("binary")}, 0, ""},  // a NUL: not typed text
    };
    for (const auto& row : rows) {
        std::string line;
        for (const auto& a : row.args) line += a + " ";
        SCOPED_TRACE(line);
        fs::remove(out);
        const Result r = RunTool({row.args, row.input});
        EXPECT_EQ(r.exit, row.exit);
        if (row.message.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
            // One message, up front: not one for each input.
            EXPECT_EQ(r.err.rfind("veltrano: ", 0), 0u) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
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

enum class Target { kAbsent, kUnchanged };

TEST_F(Tool, Refusals) {
    const Bytes plain = PatternBytes(3 << 20, 11);  // bigger than a write buffer
    const Bytes old = veltrano::test::FromString("an existing output");
    const std::string existing = dir.Path("existing.bin");
    const std::string fresh = dir.Path("fresh.bin");
    WriteFile(dir.Path("empty"), {});
    fs::create_directory(dir.Path("sub"));
    struct Row {
        const char* what;
        std::vector<std::string> args;
        int exit;
        std::string message;
        std::string target;  // checked afterwards
        Target expect;
        std::string stdoutPath = {};
        rlim_t fileSizeLimit = 0;
        std::vector<std::string> env = {};
    };
    const Row rows[] = {
        {"same path", {"encrypt", "-f", "-k", key, in, "-o", in}, 1,
         "cannot write '" + in + "': it is the input file", in, Target::kUnchanged},
        {"hard link", {"encrypt", "-f", "-k", key, in, "-o", dir.Path("hard")}, 1,
         "it is the input file", in, Target::kUnchanged},
        {"symbolic link", {"encrypt", "-f", "-k", key, in, "-o", dir.Path("soft")}, 1,
         "it is the input file", in, Target::kUnchanged},
        {"output directory holding the input", {"encrypt", "-f", "-k", key, "-O", dir.Path(""), in}, 1,
         "it is the input file", in, Target::kUnchanged},
        {"standard output appending to the input", {"encrypt", "-k", key, in}, 1,
         "cannot write to standard output: it is the input file", in, Target::kUnchanged, in},
        {"existing output without --force", {"encrypt", "-k", key, in, "-o", existing}, 1,
         "cannot write '" + existing + "': File exists (use --force to replace it)", existing,
         Target::kUnchanged},
        {"output is a directory", {"encrypt", "-k", key, in, "-o", dir.Path("sub")}, 1,
         "Is a directory", existing, Target::kUnchanged},
        {"missing input", {"encrypt", "-k", key, dir.Path("missing"), "-o", fresh}, 1,
         "cannot open '" + dir.Path("missing") + "': No such file or directory", fresh,
         Target::kAbsent},
        {"device full", {"encrypt", "-k", key, in, "-o", "/dev/full"}, 1,
         "cannot write '/dev/full': No space left on device", fresh, Target::kAbsent},
        {"standard output full", {"encrypt", "-k", key, in}, 1,
         "cannot write to standard output: No space left on device", fresh, Target::kAbsent,
         "/dev/full"},
        {"write fails mid-stream", {"encrypt", "-f", "-k", key, in, "-o", existing}, 1,
         "cannot write '" + existing + "': File too large", existing, Target::kUnchanged, {},
         1 << 20},
        {"empty key file", {"encrypt", "-k", dir.Path("empty"), in, "-o", fresh}, 2,
         "key file '" + dir.Path("empty") + "' is empty", fresh, Target::kAbsent},
        {"endless key file", {"encrypt", "-k", "/dev/zero", in, "-o", fresh}, 2,
         "key file '/dev/zero' is longer than 1 MiB", fresh, Target::kAbsent},
        {"empty key variable", {"encrypt", "--key-env", "VELTRANO_TEST_KEY", in, "-o", fresh}, 2,
         "environment variable 'VELTRANO_TEST_KEY' is empty", fresh, Target::kAbsent, {}, 0,
         {"VELTRANO_TEST_KEY="}},
        {"no key and no terminal", {"encrypt", in, "-o", fresh}, 2, "no key given", fresh,
         Target::kAbsent},
        {"several inputs to one output", {"encrypt", "-k", key, in, in, "-o", fresh}, 2,
         "several inputs need --output-dir", fresh, Target::kAbsent},
        {"a key on the command line", {"encrypt", "--key", "secret", in, "-o", fresh}, 2,
         "--key", fresh, Target::kAbsent},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        WriteFile(in, plain);
        WriteFile(existing, old);
        fs::remove(dir.Path("hard"));
        fs::remove(dir.Path("soft"));
        fs::create_hard_link(in, dir.Path("hard"));
        fs::create_symlink(in, dir.Path("soft"));
        const auto before = Names(dir.Path(""));
        const Bytes targetBefore = row.expect == Target::kUnchanged ? ReadFile(row.target) : Bytes{};

        const Result r = RunTool({row.args, {}, row.stdoutPath, row.env, row.fileSizeLimit});
        EXPECT_EQ(r.exit, row.exit);
        EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.rfind("veltrano: ", 0), 0u) << r.err;
        if (row.expect == Target::kAbsent)
            EXPECT_FALSE(FileExists(row.target));
        else
            EXPECT_EQ(ReadFile(row.target), targetBefore);
        EXPECT_EQ(Names(dir.Path("")), before);  // nothing left behind
    }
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

// Kills a run that is half-way through its input, read from a pipe.
TEST_F(Tool, ASignalMidStreamLeavesNoFileAndTheOldOneIntact) {
    const bool unnamedFiles = [&] {
        const int fd = open(fs::path(key).parent_path().c_str(), O_TMPFILE | O_WRONLY, 0600);
        if (fd >= 0) close(fd);
        return fd >= 0;
    }();
    const Bytes old = veltrano::test::FromString("old output");
    for (int sig : {SIGINT, SIGTERM, SIGKILL}) {
        for (bool replacing : {false, true}) {
            SCOPED_TRACE(testing::Message() << strsignal(sig) << (replacing ? ", replacing" : ""));
            if (sig == SIGKILL && !unnamedFiles) continue;  // nothing can clean up after it
            fs::remove(out);
            if (replacing) WriteFile(out, old);
            const auto before = Names(dir.Path(""));
            int feed[2];
            ASSERT_EQ(pipe2(feed, O_CLOEXEC), 0);
            const auto line = veltrano::test::ToolCommandLine({"encrypt", "-f", "-k", key, "-o", out});
            const pid_t pid = veltrano::test::Start([&]() -> int {
                dup2(feed[0], 0);
                const int null = open("/dev/null", O_WRONLY);
                dup2(null, 2);
                veltrano::test::Exec(line);
            });
            close(feed[0]);
            const Bytes chunk = PatternBytes(1 << 20, 3);
            for (int i = 0; i < 3; ++i)
                ASSERT_EQ(write(feed[1], chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
            // Wait until the command has taken everything from the pipe.
            for (int waited = 0, unread = 1; unread > 0 && waited < 10'000; waited += 5) {
                ioctl(feed[1], FIONREAD, &unread);
                if (unread > 0) usleep(5000);
            }
            usleep(20'000);
            kill(pid, sig);
            int status = 0;
            waitpid(pid, &status, 0);
            close(feed[1]);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
            if (replacing)
                EXPECT_EQ(ReadFile(out), old);
            else
                EXPECT_FALSE(FileExists(out));
            EXPECT_EQ(Names(dir.Path("")), before);
        }
    }
}

// A kill at the moment a file takes its name, stood in for by strace, which
// sends SIGKILL at the first call of one naming step (a link or a rename)
// in turn: a new name, with -f as without it, is taken in one step, so
// whatever the kill cuts leaves every output whole or absent and no
// temporary beside them. One file, and three at once through -O.
TEST_F(Tool, AKillAsANewFileTakesItsNameLeavesNoTemporary) {
    if (veltrano::test::UnderEmulator() || veltrano::test::UnderValgrind())
        GTEST_SKIP() << "strace would stop the emulator's or valgrind's calls";
    if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "no strace here";
    if (veltrano::test::Run("/usr/bin/strace", {{"-f", "-o", "/dev/null", "/bin/true"}}).exit != 0)
        GTEST_SKIP() << "strace cannot trace here (no ptrace)";
    const std::string outDir = dir.Path("out");
    std::vector<std::string> inputs;
    for (const char* name : {"f1", "f2", "f3"}) {
        inputs.push_back(dir.Path(name));
        WriteFile(inputs.back(), PatternBytes(200'000, static_cast<std::uint32_t>(inputs.size()) + 40));
    }
    struct Row {
        const char* what;
        std::vector<std::string> args;  // after the key
    };
    const Row rows[] = {
        {"-o", {inputs[0], "-o", outDir + "/f1"}},
        {"-f -o", {"-f", inputs[0], "-o", outDir + "/f1"}},
        {"-f -O, three files", {"-f", "-j", "3", "-O", outDir, inputs[0], inputs[1], inputs[2]}},
    };
    for (const Row& row : rows) {
        bool killed = false;  // by one step at least: the name was taken by one of them
        for (const char* step : {"link", "linkat", "rename", "renameat", "renameat2"}) {
            SCOPED_TRACE(testing::Message() << row.what << ", killed at the first " << step);
            fs::remove_all(outDir);
            fs::create_directory(outDir);
            std::vector<std::string> args = {"-f", "-qq", "-o", "/dev/null", "-e", std::string("trace=") + step,
                                             "-e", std::string("inject=") + step + ":signal=KILL",
                                             VELTRANO_TOOL, "encrypt", "-q", "-k", key};
            args.insert(args.end(), row.args.begin(), row.args.end());
            const Result r = veltrano::test::Run("/usr/bin/strace", {args});
            killed = killed || r.exit != 0;
            // Each name there is a whole output; none is a temporary.
            for (const auto& name : Names(outDir)) {
                const auto from = std::find_if(inputs.begin(), inputs.end(), [&](const std::string& input) {
                    return fs::path(input).filename() == name;
                });
                ASSERT_NE(from, inputs.end()) << name << " left; " << r.err;
                EXPECT_EQ(ReadFile(outDir + "/" + name), OneShot(kKey, ReadFile(*from))) << name;
            }
        }
        EXPECT_TRUE(killed) << row.what;
    }
}

// A terminal on the command's side: a pty as its controlling terminal.
class Terminal {
public:
    explicit Terminal(std::vector<std::string> args, unsigned short columns = 80) {
        const auto line = veltrano::test::ToolCommandLine(std::move(args));
        winsize size{};
        size.ws_row = 24;
        size.ws_col = columns;
        pid_ = forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ == 0) veltrano::test::Exec(line);
    }
    ~Terminal() {
        if (master_ >= 0) close(master_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    // Reads until the text has been seen past `from` (true) or the terminal
    // closes.
    bool WaitFor(const std::string& text, std::size_t from = 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (seen_.find(text, from) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            pollfd fd{master_, POLLIN, 0};
            if (poll(&fd, 1, 100) <= 0) continue;
            char buffer[4096];
            const ssize_t n = read(master_, buffer, sizeof buffer);
            if (n <= 0) return false;  // EIO once the command has gone
            seen_.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
    void Resize(unsigned short columns) {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = columns;
        ioctl(master_, TIOCSWINSZ, &size);  // the command gets SIGWINCH
    }
    void Type(const std::string& text) { ASSERT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
    int Finish() {
        WaitFor("\x01never");
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string& seen() const { return seen_; }

private:
    int master_ = -1;
    pid_t pid_ = -1;
    std::string seen_;
};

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

TEST_F(Tool, RefusesToWriteCiphertextToATerminal) {
    WriteFile(in, PatternBytes(100, 1));
    Terminal t({"encrypt", "-k", key, in});
    EXPECT_EQ(t.Finish(), 1);
    EXPECT_NE(t.seen().find("veltrano: refusing to write ciphertext to a terminal"), std::string::npos)
        << t.seen();
}

TEST_F(Tool, AsksForTheKeyOnTheTerminalWithoutEcho) {
    const Bytes plain = PatternBytes(5000, 8);
    WriteFile(in, plain);
    struct Row {
        const char* what;
        const char* command;
        std::vector<std::string> typed;
        int exit;
    };
    const Row rows[] = {
        {"encrypt asks twice", "encrypt", {"typed secret\n", "typed secret\n"}, 0},
        {"decrypt asks once", "decrypt", {"typed secret\n"}, 0},
        {"the two differ", "encrypt", {"typed secret\n", "typed secreT\n"}, 2},
        {"empty", "encrypt", {"\n"}, 2},
    };
    const Bytes typedKey = veltrano::test::FromString("typed secret");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove(out);
        Terminal t({row.command, in, "-o", out});
        for (std::size_t i = 0; i < row.typed.size(); ++i) {
            ASSERT_TRUE(t.WaitFor(i == 0 ? "Key: " : "Key again: ")) << t.seen();
            t.Type(row.typed[i]);
        }
        EXPECT_EQ(t.Finish(), row.exit) << t.seen();
        EXPECT_EQ(t.seen().find("secret"), std::string::npos) << "echoed: " << t.seen();
        if (row.exit == 0)
            EXPECT_EQ(ReadFile(out), OneShot(typedKey, plain, row.command == std::string("encrypt")));
        else
            EXPECT_FALSE(FileExists(out));
    }
}

TEST(ToolInfo, VersionAndHelp) {
    Result r = RunTool({{"--version"}});
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(std::string(r.out.begin(), r.out.end()),
              std::string("veltrano " VELTRANO_VERSION_NUMBER " (library ") + Veltrano_GetVersion() + ")\n");
    r = RunTool({{"encrypt", "--help"}});
    EXPECT_EQ(r.exit, 0);
    EXPECT_NE(std::string(r.out.begin(), r.out.end()).find("--key-file"), std::string::npos);
    // Each help says, in a line of its own, what no run can show: a wrong
    // key goes unnoticed, and a typed key is not stretched.
    for (const auto& args : {std::vector<std::string>{"--help"}, {"encrypt", "--help"}, {"decrypt", "--help"}}) {
        SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
        r = RunTool({args});
        EXPECT_EQ(r.exit, 0);
        const std::string help(r.out.begin(), r.out.end());
        EXPECT_NE(help.find("\nA wrong key is not detected: it decrypts to wrong bytes, with no error.\n"),
                  std::string::npos)
            << help;
        EXPECT_NE(help.find("used as raw bytes: no salt, no stretching."), std::string::npos) << help;
    }
    r = RunTool({{}});
    EXPECT_EQ(r.exit, 2);
}

// What the README and the manual page quote of the command is what the
// command says: the version line in both, the key file's warning and
// newline note in the README, a key file's message in the manual page.
TEST_F(Tool, TheReadmeAndManualQuoteTheCommandWordForWord) {
    const std::string readme = veltrano::test::ReadText(VELTRANO_README);
    const std::string manual = veltrano::test::ReadText(VELTRANO_MANUAL);
    ASSERT_FALSE(readme.empty());
    ASSERT_FALSE(manual.empty());
    WriteFile(in, PatternBytes(10, 1));
    WriteFile(dir.Path("key"), veltrano::test::FromString("secret\n"));  // as echo writes it
    const std::string here = fs::path(key).parent_path().string();
    const Result version = RunTool({{"--version"}});
    const std::string line(version.out.begin(), version.out.end());
    ASSERT_FALSE(line.empty());
    EXPECT_NE(readme.find("\"" + line.substr(0, line.size() - 1) + "\""), std::string::npos) << line;
    EXPECT_NE(manual.find("\"" + line.substr(0, line.size() - 1) + "\""), std::string::npos) << line;
    // Readable by others too, as echo writes it under the usual umask: the
    // warning, then the note, each a line the README quotes.
    ASSERT_EQ(chmod(key.c_str(), 0644), 0);
    const Result note = RunTool({.args = {"encrypt", "-k", "key", "in.bin", "-o", "out.bin"}, .cwd = here});
    EXPECT_EQ(note.exit, 0);
    EXPECT_EQ(std::count(note.err.begin(), note.err.end(), '\n'), 2) << note.err;
    for (std::size_t start = 0, end; (end = note.err.find('\n', start)) != std::string::npos; start = end + 1) {
        // Appended, not "\n" + ...: GCC 12 for i686 sees an overlap in that
        // operator+ that cannot happen (a -Wrestrict false positive).
        std::string quote = "\n";
        quote.append(note.err, start, end + 1 - start);
        EXPECT_NE(readme.find(quote), std::string::npos) << note.err;
    }
    const Result missing = RunTool({.args = {"encrypt", "-k", "secret.key", "in.bin"}, .cwd = here});
    EXPECT_EQ(missing.exit, 2);
    const std::string quoted = missing.err.substr(std::string("veltrano: ").size(),
                                                  missing.err.size() - 1 - std::string("veltrano: ").size());
    EXPECT_NE(manual.find("\"" + quoted + "\""), std::string::npos) << missing.err;
}

TEST_F(Tool, ProgressOnRequest) {
    WriteFile(in, PatternBytes(2 << 20, 2));
    Result r = RunTool({{"encrypt", "--progress", "-k", key, in, "-o", out}});
    EXPECT_EQ(r.exit, 0);
    EXPECT_NE(r.err.find("2.0 MiB of 2.0 MiB"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ETA"), std::string::npos) << r.err;
    r = RunTool({{"encrypt", "-f", "-k", key, in, "-o", out}});  // not a terminal, small: silent
    EXPECT_EQ(r.err, "");
}

// The system calls of one `-O` run under strace -f -c: the total and the
// summary itself, or an empty summary when the run did not go through.
std::pair<long, std::string> CountCalls(const std::string& key, const std::string& outDir,
                                        const std::vector<std::string>& inputs, const std::string& summary) {
    std::vector<std::string> args = {"-f", "-c", "-o", summary, VELTRANO_TOOL, "encrypt", "-q", "-j", "1",
                                     "-k", key, "-O", outDir};
    args.insert(args.end(), inputs.begin(), inputs.end());
    const Result r = veltrano::test::Run("/usr/bin/strace", {args});
    if (r.exit != 0) return {-1, r.err};
    const std::string text = veltrano::test::ReadText(summary);
    // The last line: "100.00  seconds  usecs/call  calls  [errors]  total".
    const auto at = text.rfind("100.00");
    if (at == std::string::npos) return {-1, text};
    std::istringstream last(text.substr(at));
    std::string percent, seconds, perCall;
    long calls = -1;
    last >> percent >> seconds >> perCall >> calls;
    return {calls, text};
}

// New files into -O's directory, each through the atomic writer: a guard on
// the system calls each costs (the run's own start-up drops out between two
// runs of different sizes), so that a look on a name creeping back in shows
// here rather than as a slower batch. Not a timing.
TEST_F(Tool, ANewFileCostsAFewSystemCallsEach) {
    if (veltrano::test::UnderEmulator() || veltrano::test::UnderValgrind())
        GTEST_SKIP() << "strace would count the emulator's or valgrind's calls";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's runtime makes calls of its own";
#endif
    if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "no strace here";
    const std::string probe = dir.Path("probe");
    if (veltrano::test::Run("/usr/bin/strace", {{"-f", "-c", "-o", probe, "/bin/true"}}).exit != 0)
        GTEST_SKIP() << "strace cannot trace here (no ptrace)";
    // Both past the count from which the command reads the directory's
    // names once instead of looking at each target.
    constexpr std::size_t kFew = 40, kMany = 240;
    std::vector<std::string> inputs;
    fs::create_directory(dir.Path("src"));
    for (std::size_t i = 0; i < kMany; ++i) {
        inputs.push_back(dir.Path("src/f" + std::to_string(i)));
        WriteFile(inputs.back(), PatternBytes(4096, static_cast<unsigned>(i)));
    }
    const auto few = CountCalls(key, dir.Path("few"), {inputs.begin(), inputs.begin() + kFew}, dir.Path("few.txt"));
    const auto many = CountCalls(key, dir.Path("many"), inputs, dir.Path("many.txt"));
    ASSERT_GT(few.first, 0) << few.second;
    ASSERT_GT(many.first, 0) << many.second;
    const double each = static_cast<double>(many.first - few.first) / static_cast<double>(kMany - kFew);
    EXPECT_LE(each, 15.0) << "a file, by call, over " << kMany << " files:\n" << many.second;
    for (std::size_t i = 0; i < kMany; i += 50)
        EXPECT_EQ(ReadFile(dir.Path("many/f" + std::to_string(i))),
                  OneShot(kKey, PatternBytes(4096, static_cast<unsigned>(i))))
            << i;
}

// The opens of -O's directory in one run at -j 8, by strace: the command's
// own listing and the batch's one, however many threads start on it at once
// (a fixed cost, which the comparison above cancels out).
TEST_F(Tool, ABatchOpensItsOutputDirectoryOnce) {
    if (veltrano::test::UnderEmulator() || veltrano::test::UnderValgrind())
        GTEST_SKIP() << "strace would follow the emulator's or valgrind's calls";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's runtime makes calls of its own";
#endif
    if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "no strace here";
    const std::string probe = dir.Path("probe");
    if (veltrano::test::Run("/usr/bin/strace", {{"-f", "-o", probe, "/bin/true"}}).exit != 0)
        GTEST_SKIP() << "strace cannot trace here (no ptrace)";
    fs::create_directory(dir.Path("src"));
    const std::string outDir = dir.Path("out");
    const std::string trace = dir.Path("trace.txt");
    std::vector<std::string> args = {"-f", "-e", "trace=openat,open", "-o", trace, VELTRANO_TOOL, "encrypt", "-q",
                                     "-j", "8", "-k", key, "-O", outDir};
    for (int i = 0; i < 40; ++i) {
        args.push_back(dir.Path("src/f" + std::to_string(i)));
        WriteFile(args.back(), PatternBytes(100, static_cast<unsigned>(i)));
    }
    fs::create_directory(outDir);
    const Result r = veltrano::test::Run("/usr/bin/strace", {args});
    ASSERT_EQ(r.exit, 0) << r.err;
    std::istringstream lines(veltrano::test::ReadText(trace));
    std::vector<std::string> opens;
    for (std::string line; std::getline(lines, line);)
        if (line.find("\"" + outDir + "\"") != std::string::npos) opens.push_back(line);
    std::string seen;
    for (const auto& line : opens) seen += line + "\n";
    EXPECT_EQ(opens.size(), 2u) << seen;
    EXPECT_EQ(Names(outDir).size(), 40u);
}

}  // namespace

namespace {

// The progress lines drawn since `from`: what stands between a carriage
// return and the erase to the end of the line.
std::vector<std::string> ProgressLines(const std::string& seen, std::size_t from) {
    std::vector<std::string> lines;
    for (std::size_t start = seen.find('\r', from); start != std::string::npos;
         start = seen.find('\r', start + 1)) {
        const std::size_t end = seen.find("\x1b[K", start);
        if (end == std::string::npos) break;
        if (end > start + 1) lines.push_back(seen.substr(start + 1, end - start - 1));
    }
    return lines;
}

// The output is a pipe that the test drains at its own pace, so the run
// lasts long enough to draw its line, be resized and then fail on its second
// input while the line is still up.
TEST_F(Tool, ProgressFitsTheTerminalAndGivesWayToMessages) {
    constexpr std::size_t kSize = 8 << 20;
    WriteFile(in, PatternBytes(kSize, 4));
    const std::string outDir = dir.Path("outputs");
    fs::create_directory(outDir);
    const std::string pipePath = outDir + "/in.bin";
    ASSERT_EQ(mkfifo(pipePath.c_str(), 0600), 0);
    const int pipeFd = open(pipePath.c_str(), O_RDWR | O_CLOEXEC);  // opens without a writer
    ASSERT_GE(pipeFd, 0);
    Terminal t({"encrypt", "--progress", "-j", "1", "-k", key, "-O", outDir, in, dir.Path("missing")}, 100);
    std::size_t drained = 0;
    const auto drain = [&](std::size_t bytes) {
        std::vector<char> buffer(65536);
        for (std::size_t goal = std::min(kSize, drained + bytes); drained < goal;) {
            // The pipe has a writer of our own: a command that never starts
            // or stalls would leave the read waiting for good.
            pollfd ready{pipeFd, POLLIN, 0};
            ASSERT_EQ(poll(&ready, 1, 60'000), 1) << "nothing from the command for a minute";
            const ssize_t n = read(pipeFd, buffer.data(), std::min(buffer.size(), goal - drained));
            ASSERT_GT(n, 0);
            drained += static_cast<std::size_t>(n);
        }
    };
    struct Width {
        unsigned short columns;
        bool bar;  // wide enough for the bar and every field
    };
    for (const Width width : {Width{100, true}, Width{40, false}}) {
        SCOPED_TRACE(width.columns);
        if (width.columns != 100) t.Resize(width.columns);
        ASSERT_NO_FATAL_FAILURE(drain(1 << 20));
        // A line drawn after the resize may still have been begun before it.
        std::size_t from = t.seen().size();
        ASSERT_TRUE(t.WaitFor("\x1b[K", from)) << t.seen();
        from = t.seen().size();
        ASSERT_TRUE(t.WaitFor("\x1b[K", from)) << t.seen();
        const auto lines = ProgressLines(t.seen(), from - 1);
        ASSERT_FALSE(lines.empty()) << t.seen();
        const std::string& line = lines.back();
        EXPECT_LT(line.size(), width.columns) << line;
        EXPECT_NE(line.find(" of 8.0 MiB"), std::string::npos) << line;
        EXPECT_EQ(line.find('[') != std::string::npos, width.bar) << line;
        EXPECT_EQ(line.find("ETA") != std::string::npos, width.bar) << line;
    }
    ASSERT_NO_FATAL_FAILURE(drain(kSize));
    EXPECT_EQ(t.Finish(), 1) << t.seen();
    close(pipeFd);
    // No tail of the bar before the message.
    EXPECT_NE(t.seen().find("\r\x1b[Kveltrano: cannot open '" + dir.Path("missing") + "'"),
              std::string::npos)
        << t.seen();
}

}  // namespace
