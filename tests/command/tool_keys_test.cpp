// Keys: from a file, standard input, the environment or the terminal, and
// the warning for a key file that others can read.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "tool_test.h"

namespace {

using namespace veltrano::test::command;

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

}  // namespace
