// The command on a terminal: no ciphertext written there, and the progress
// line, which fits the terminal and gives way to messages.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "tool_test.h"

namespace {

using namespace veltrano::test::command;

TEST_F(Tool, RefusesToWriteCiphertextToATerminal) {
    WriteFile(in, PatternBytes(100, 1));
    Terminal t({"encrypt", "-k", key, in});
    EXPECT_EQ(t.Finish(), 1);
    EXPECT_NE(t.seen().find("veltrano: refusing to write ciphertext to a terminal"), std::string::npos)
        << t.seen();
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
