// The command's messages and exit statuses: each mistake on the command line,
// each refusal, the version and the help, and what the README and the manual
// page quote of them.
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>

#include "veltrano.h"
#include "version.h"
#include "tool_test.h"

namespace {

using namespace veltrano::test::command;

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
    std::string versionQuoted = '"' + line;  // the line without its newline, in quotes
    versionQuoted.back() = '"';
    EXPECT_NE(readme.find(versionQuoted), std::string::npos) << line;
    EXPECT_NE(manual.find(versionQuoted), std::string::npos) << line;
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

}  // namespace
