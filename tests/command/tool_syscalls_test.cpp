// What a batch costs in system calls, by strace: a guard on the calls each
// new file takes and on the opens of -O's directory, not a timing.

#include <gtest/gtest.h>

#include <sstream>

#include "tool_test.h"

namespace {

using namespace veltrano::test::command;

// Why strace cannot show the command's own calls here, or nothing: under
// an emulator or valgrind it would follow theirs, a sanitizer's runtime
// makes calls of its own, and a machine may have no strace or no ptrace.
std::string WhyNoStrace(const std::string& probe) {
    if (veltrano::test::UnderEmulator() || veltrano::test::UnderValgrind())
        return "strace would follow the emulator's or valgrind's calls";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return "a sanitizer's runtime makes calls of its own";
#endif
    if (access("/usr/bin/strace", X_OK) != 0) return "no strace here";
    if (veltrano::test::Run("/usr/bin/strace", {{"-f", "-c", "-o", probe, "/bin/true"}}).exit != 0)
        return "strace cannot trace here (no ptrace)";
    return {};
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
    if (const std::string why = WhyNoStrace(dir.Path("probe")); !why.empty()) GTEST_SKIP() << why;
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
    EXPECT_LE(each, 13.0) << "a file, by call, over " << kMany << " files:\n" << many.second;
    for (std::size_t i = 0; i < kMany; i += 50)
        EXPECT_EQ(ReadFile(dir.Path("many/f" + std::to_string(i))),
                  OneShot(kKey, PatternBytes(4096, static_cast<unsigned>(i))))
            << i;
}

// The opens of -O's directory in one run at -j 8, by strace: the command's
// own listing and the batch's one, however many threads start on it at once
// (a fixed cost, which the comparison above cancels out).
TEST_F(Tool, ABatchOpensItsOutputDirectoryOnce) {
    if (const std::string why = WhyNoStrace(dir.Path("probe")); !why.empty()) GTEST_SKIP() << why;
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

// What stands at an output's name is looked at once by the command, by
// strace, whatever the output turns out to be: the terminal refusal, the
// name its messages give, the choice between writing in place and the
// batch, and the opening all take that one look. The writer's own looks
// are relative to the directory it opened, by the last part of the name,
// so only the command's name the whole path.
TEST_F(Tool, EachOutputsNameIsLookedAtOnce) {
    if (const std::string why = WhyNoStrace(dir.Path("probe")); !why.empty()) GTEST_SKIP() << why;
    WriteFile(in, PatternBytes(5000, 3));
    WriteFile(dir.Path("old.bin"), PatternBytes(10, 4));
    const std::string redirected = dir.Path("redirected.bin");
    WriteFile(redirected, {});
    struct Case {
        const char* what;
        std::string output;
        std::vector<std::string> options;
        std::string stdoutPath;
    };
    const Case cases[] = {
        {"a new file", out, {}, {}},
        {"a file replaced", dir.Path("old.bin"), {"--force"}, {}},
        {"a device", "/dev/null", {}, {}},
        {"a name of standard output", "/dev/stdout", {}, redirected},
    };
    for (const Case& c : cases) {
        const std::string trace = dir.Path("trace.txt");
        std::vector<std::string> args = {"-f", "-e", "trace=%%stat", "-o", trace, VELTRANO_TOOL, "encrypt", "-q",
                                         "-k", key, in, "-o", c.output};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Result r = veltrano::test::Run("/usr/bin/strace", {.args = args, .stdoutPath = c.stdoutPath});
        ASSERT_EQ(r.exit, 0) << c.what << ": " << r.err;
        std::istringstream lines(veltrano::test::ReadText(trace));
        std::string looks;
        int count = 0;
        for (std::string line; std::getline(lines, line);)
            if (line.find("\"" + c.output + "\"") != std::string::npos) {
                ++count;
                looks += line + "\n";
            }
        EXPECT_EQ(count, 1) << c.what << ":\n" << looks;
    }
    EXPECT_EQ(ReadFile(out), OneShot(kKey, PatternBytes(5000, 3)));
    EXPECT_EQ(ReadFile(redirected), OneShot(kKey, PatternBytes(5000, 3)));
}

}  // namespace
