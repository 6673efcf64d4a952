// Signals and kills: a run cut short anywhere leaves every output whole or
// as it was, and no temporary beside it.
#include <fcntl.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tool_test.h"

namespace {

using namespace veltrano::test::command;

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

}  // namespace
