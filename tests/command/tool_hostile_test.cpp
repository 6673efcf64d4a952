// The veltrano command against hostile surroundings: keys at and past the
// size limit, paths it cannot read, names that are not UTF-8, and standard
// streams that are closed. Each run ends by itself with a clear message and
// the documented status, never by a signal, and never harms its input.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>

#include "one_shot.h"
#include "support_process.h"
#include "veltrano.h"

namespace {

namespace fs = std::filesystem;
using veltrano::test::Bytes;
using veltrano::test::OneShot;

// Generous: the runs take milliseconds, but valgrind may trace them.
constexpr auto kTimeout = std::chrono::milliseconds(120'000);

// Standard streams the command starts without.
constexpr int kOpen = 0;
constexpr int kNoStdin = 1;
constexpr int kNoStdout = 2;

// Runs the command without the `closed` streams; stdin, when open, reads
// stdinPath (empty: /dev/null), stdout goes to /dev/null and stderr is
// captured. A run past the timeout is killed.
veltrano::test::Result RunHostile(std::vector<std::string> args, int closed,
                                  const std::string& stdinPath) {
    return veltrano::test::RunTool({.args = std::move(args),
                                    .stdoutPath = "/dev/null",
                                    .stdinPath = stdinPath.empty() ? "/dev/null" : stdinPath,
                                    .closeStdin = (closed & kNoStdin) != 0,
                                    .closeStdout = (closed & kNoStdout) != 0,
                                    .timeoutMs = static_cast<int>(kTimeout.count())});
}

TEST(ToolHostile, EndsWithAClearMessageAndTheDocumentedStatus) {
    veltrano::test::TempDir dir;
    const std::string key = dir.Path("key");
    const std::string in = dir.Path("in.bin");
    const std::string out = dir.Path("out.bin");
    const Bytes keyBytes = veltrano::test::FromString("hostile key");
    const Bytes data = veltrano::test::PatternBytes(70'001, 12);
    const Bytes atLimit(std::size_t{1} << 20, 0x61);  // the longest key taken
    Bytes overLimit = atLimit;
    overLimit.push_back(0x62);
    veltrano::test::WriteKeyFile(key, keyBytes);
    veltrano::test::WriteFile(dir.Path("limit.key"), atLimit);
    veltrano::test::WriteFile(dir.Path("over.key"), overLimit);
    fs::create_directory(dir.Path("subdir"));
    const std::string strangeIn = dir.Path("in-\xff\xfe.bin");  // not UTF-8
    const std::string strangeOut = dir.Path("out-\xc3\x28.bin");
    const std::string strangeMissing = dir.Path("missing-\xff\x80");
    veltrano::test::WriteFile(strangeIn, data);
    const std::string tooLong = dir.Path(std::string(5000, 'n'));

    struct Row {
        const char* what;
        std::vector<std::string> args;
        int closed;
        int exit;
        std::string message;          // in stderr; empty: nothing asked
        std::optional<Bytes> output;  // what `out` holds afterwards; nullopt: absent
        std::string outputPath = {};  // instead of `out`
        std::string stdinPath = {};
    };
    std::vector<Row> rows = {
        {"key file one byte over the limit", {"encrypt", "-k", dir.Path("over.key"), in, "-o", out}, kOpen,
         2, "is longer than 1 MiB", std::nullopt},
        {"key file exactly at the limit", {"encrypt", "-k", dir.Path("limit.key"), in, "-o", out}, kOpen,
         0, "", OneShot(atLimit, data)},
        {"key file is a directory", {"encrypt", "-k", dir.Path("subdir"), in, "-o", out}, kOpen, 2,
         "key file '" + dir.Path("subdir") + "': Is a directory", std::nullopt},
        {"key file missing", {"encrypt", "-k", dir.Path("none.key"), in, "-o", out}, kOpen, 2,
         "key file '" + dir.Path("none.key") + "': No such file or directory", std::nullopt},
        {"key from a closed stdin", {"encrypt", "-k", "-", in, "-o", out}, kNoStdin, 2,
         "key file 'standard input': Bad file descriptor", std::nullopt},
        {"input is a directory", {"encrypt", "-k", key, dir.Path("subdir"), "-o", out}, kOpen, 1,
         "Is a directory", std::nullopt},
        {"input fails to read", {"encrypt", "-k", key, "/proc/self/mem", "-o", out}, kOpen, 1,
         "Input/output error", std::nullopt},
        {"input below a file", {"encrypt", "-k", key, in + "/x", "-o", out}, kOpen, 1,
         "Not a directory", std::nullopt},
        {"input name too long", {"encrypt", "-k", key, tooLong, "-o", out}, kOpen, 1,
         "File name too long", std::nullopt},
        {"output name too long", {"encrypt", "-k", key, in, "-o", tooLong}, kOpen, 1,
         "File name too long", std::nullopt},
        {"names that are not UTF-8", {"encrypt", "-k", key, strangeIn, "-o", strangeOut}, kOpen, 0, "",
         OneShot(keyBytes, data), strangeOut},
        {"a missing name that is not UTF-8", {"encrypt", "-k", key, strangeMissing, "-o", out}, kOpen,
         1, "cannot open '" + dir.Path("missing-") + R"('$'\377\200': )", std::nullopt},
        {"closed stdout as the output", {"encrypt", "-k", key, in}, kNoStdout, 1,
         "cannot write 'standard output': Bad file descriptor", std::nullopt},
        {"closed stdout as the output, from stdin", {"encrypt", "-k", key}, kNoStdout, 1,
         "cannot write 'standard output': Bad file descriptor", std::nullopt, {}, in},
        {"closed stdout, output to a file", {"encrypt", "-k", key, in, "-o", out}, kNoStdout, 0,
         "", OneShot(keyBytes, data)},
        {"closed stdin as the input", {"encrypt", "-k", key, "-", "-o", out}, kNoStdin, 1,
         "cannot read 'standard input': Bad file descriptor", std::nullopt},
        // Not the /dev/null that stands in for it, which would give an
        // empty output and status 0.
        {"closed stdin as the input by its name", {"encrypt", "-k", key, "/dev/stdin", "-o", out}, kNoStdin, 1,
         "cannot read '/dev/stdin': Bad file descriptor", std::nullopt},
    };
    if (geteuid() != 0) {  // root reads whatever the mode bits say
        veltrano::test::WriteFile(dir.Path("unreadable"), data);
        chmod(dir.Path("unreadable").c_str(), 0);
        rows.push_back({"unreadable input", {"encrypt", "-k", key, dir.Path("unreadable"), "-o", out},
                        kOpen, 1, "Permission denied", std::nullopt});
    }

    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        veltrano::test::WriteFile(in, data);
        fs::remove(out);
        fs::remove(strangeOut);
        const auto r = RunHostile(row.args, row.closed, row.stdinPath);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exit, row.exit) << r.err;
        if (!row.message.empty()) {
            EXPECT_EQ(r.err.rfind("veltrano: ", 0), 0u) << r.err;
            EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
        }
        const std::string& path = row.outputPath.empty() ? out : row.outputPath;
        EXPECT_EQ(fs::exists(path), row.output.has_value());
        if (row.output && fs::exists(path)) {
            EXPECT_TRUE(veltrano::test::ReadFile(path) == *row.output);
        }
        EXPECT_TRUE(veltrano::test::ReadFile(in) == data);
        EXPECT_TRUE(veltrano::test::ReadFile(strangeIn) == data);
        EXPECT_TRUE(veltrano::test::ReadFile(key) == keyBytes);
    }
}

// A name with a control character or bytes that are not UTF-8 would break
// a message's line or drive the terminal: each message that names a file
// quotes it as GNU tools do (ls --quoting-style=shell-escape-always gives
// each expected form), so that the shell reads it back as the name; a plain
// name, UTF-8 beyond ASCII too, is shown as it always was. A message of
// each source: the batch's open and its refusal of an existing output, a
// job carried in place, the key file, and -k naming standard input (bare
// when plain).
TEST(ToolHostile, NamesThatWouldBreakAMessageAreQuotedAsAShellReadsThem) {
    veltrano::test::TempDir dir;
    const std::string key = dir.Path("key");
    veltrano::test::WriteKeyFile(key, veltrano::test::FromString("hostile key"));
    fs::create_directory(dir.Path("out"));
    struct Row {
        std::string name;
        std::string quoted;  // GNU's form of the name, its leading quote moved before the directory
    };
    const Row rows[] = {
        {"a\nb", R"(a'$'\n''b')"},
        {"\x1b[31mred", R"('$'\033''[31mred')"},
        {"x\xffy", R"(x'$'\377''y')"},
        {"tab\tit's", R"(tab'$'\t''it'\''s')"},
        {"\xc2\x85nel", R"('$'\302\205''nel')"},     // U+0085, a control of Latin-1's
        {"\xed\xa0\x80", R"('$'\355\240\200')"},     // a surrogate, which UTF-8 never holds
        {"end\n", R"(end'$'\n')"},
        {"\n'", R"('$'\n'\''')"},
        {"日本 ключ", "日本 ключ'"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.quoted);
        const std::string name = dir.Path(row.name);
        const std::string quoted = std::string(1, '\'').append(dir.Path(row.quoted));
        const bool plain = quoted.size() == name.size() + 2 && quoted.compare(1, name.size(), name) == 0;
        veltrano::test::WriteFile(dir.Path("out/" + row.name), {});
        const std::pair<std::vector<std::string>, std::string> missing[] = {
            {{"encrypt", "-k", key, name, "-o", dir.Path("x")}, "cannot open " + quoted + ": "},
            {{"encrypt", "-k", key, name, "-o", "/dev/null"}, "cannot open " + quoted + ": "},
            {{"encrypt", "-k", name, key}, "key file " + quoted + ": "},
        };
        for (const auto& [args, message] : missing) {
            const auto r = RunHostile(args, kOpen, "");
            EXPECT_NE(r.exit, 0);
            EXPECT_EQ(r.err.rfind("veltrano: " + message, 0), 0u) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
        veltrano::test::WriteFile(name, veltrano::test::FromString("data"));
        // The batch's refusal of an output that is there.
        auto r = RunHostile({"encrypt", "-k", key, "-O", dir.Path("out"), name}, kOpen, "");
        EXPECT_EQ(r.exit, 1);
        EXPECT_EQ(r.err, "veltrano: cannot write '" + dir.Path("out/" + row.quoted) +
                             ": File exists (use --force to replace it)\n");
        // Standard input named by the file open there.
        r = RunHostile({"encrypt", "-k", name, "-o", dir.Path("x")}, kOpen, name);
        EXPECT_EQ(r.exit, 2);
        EXPECT_EQ(r.err.rfind("veltrano: -k " + (plain ? name : quoted) + " reads the key from standard input", 0),
                  0u)
            << r.err;
        // What bash reads back from the quoted form is the name. Not in a
        // cross build, whose runner would hand this machine's bash to the
        // emulator.
        if (!veltrano::test::UnderEmulator() && access("/bin/bash", X_OK) == 0) {
            const auto back = veltrano::test::Run("/bin/bash", {{"-c", "printf %s " + quoted}});
            EXPECT_EQ(std::string(back.out.begin(), back.out.end()), name);
        }
        fs::remove(name);
        EXPECT_FALSE(fs::exists(dir.Path("x")));
    }
}

}  // namespace
