// The veltrano command against hostile surroundings: keys at and past the
// size limit, paths it cannot read, names that are not UTF-8, and standard
// streams that are closed. Each run ends by itself with a clear message and
// the documented status, never by a signal, and never harms its input.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "support.h"
#include "veltrano.h"

namespace {

namespace fs = std::filesystem;
using veltrano::test::Bytes;

// Generous: the runs take milliseconds, but valgrind may trace them.
constexpr auto kTimeout = std::chrono::seconds(120);

// Standard streams the command starts without.
constexpr int kOpen = 0;
// Bits that RunTool tests one by one with &, so kNoStdin | kNoStdout (3) would close both streams
// and kOpen (0) closes neither.
constexpr int kNoStdin = 1;
constexpr int kNoStdout = 2;

// How one run ended. A signal and the timeout both normally give exit -1, and timedOut tells them
// apart.
struct Outcome {
    int exit = -1;     // -1: ended by a signal or killed at the timeout
    bool timedOut = false;
    std::string err;
};

// Runs the command without the `closed` streams; stdin, when open, reads
// stdinPath (empty: /dev/null), and stderr is captured. A run past the
// timeout is killed.
Outcome RunTool(std::vector<std::string> args, int closed, const std::string& stdinPath) {
    // execv takes argv[0] as the path to run, so the tool goes in front of the caller's arguments.
    args.insert(args.begin(), VELTRANO_TOOL);
    // These pointers reach into the strings of args, which must not change from here until execv.
    // The list is built before the fork, and execv needs the null at its end.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int err[2];
    // Close-on-exec drops both original pipe ends at execv. The copy dup2 puts on descriptor 2
    // does not inherit the flag, so stderr is the one write end the command holds.
    if (pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open(stdinPath.empty() ? "/dev/null" : stdinPath.c_str(), O_RDONLY);
        const int null = open("/dev/null", O_WRONLY);
        dup2(in, 0);
        dup2(null, 1);
        dup2(err[1], 2);
        // Closed only after the opens above: open takes the lowest free number, so an earlier
        // close would let one of them fill the gap and the stream would not be missing.
        if (closed & kNoStdin) close(0);
        if (closed & kNoStdout) close(1);
        close(in);
        close(null);
        execv(argv[0], argv.data());
        // Reached only when execv fails. 127 matches no status the table expects, and _exit skips
        // the exit handlers and stdio buffers copied from the test process.
        _exit(127);
    }
    // While the parent kept this write end, read would never report the end of the command's
    // stderr.
    close(err[1]);
    Outcome r;
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    // Drains stderr while the command runs, since a full pipe would block it. The loop ends at end
    // of file, a read error or the deadline.
    for (bool open = true; open;) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            r.timedOut = true;
            break;
        }
        pollfd fd{err[0], POLLIN, 0};
        // Waking every 100 ms lets a silent command still meet the deadline check.
        if (poll(&fd, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(err[0], buffer, sizeof buffer);
        if (n <= 0)
            open = false;
        else
            r.err.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    // Stderr can close before the process ends, so the wait goes on under the same deadline.
    // WNOHANG gives 0 while the child runs; once it has ended, this call reaps it and fills
    // status.
    while (!r.timedOut && waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            r.timedOut = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // SIGKILL cannot be caught, so this blocking wait ends, and it reaps the child that the loops
    // above left.
    if (r.timedOut) waitpid(pid, &status, 0);
    close(err[0]);
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Gets the expected bytes from the library in a single call, to hold the command's output against.
// The output is as long as the data, and both sizes must fit in 32 signed bits.
Bytes OneShot(const Bytes& data, const Bytes& key) {
    Bytes out(data.size());
    EXPECT_EQ(Veltrano_Encryption(data.data(), out.data(), key.data(),
                                  static_cast<std::int32_t>(data.size()),
                                  static_cast<std::int32_t>(key.size())),
              0);
    return out;
}

// Runs a table of cases against one directory, checking after each the status, the message, the
// output and that the inputs are unchanged.
TEST(ToolHostile, EndsWithAClearMessageAndTheDocumentedStatus) {
    veltrano::test::TempDir dir;
    const std::string key = dir.Path("key");
    const std::string in = dir.Path("in.bin");
    const std::string out = dir.Path("out.bin");
    const Bytes keyBytes = veltrano::test::FromString("hostile key");
    const Bytes data = veltrano::test::PatternBytes(70'001, 12);
    // 1 << 20 is 1,048,576 bytes; overLimit adds one more, 1,048,577, so the two keys stand on
    // either side of the limit.
    const Bytes atLimit(std::size_t{1} << 20, 0x61);  // the longest key taken
    Bytes overLimit = atLimit;
    overLimit.push_back(0x62);
    veltrano::test::WriteFile(key, keyBytes);
    veltrano::test::WriteFile(dir.Path("limit.key"), atLimit);
    veltrano::test::WriteFile(dir.Path("over.key"), overLimit);
    fs::create_directory(dir.Path("subdir"));
    const std::string strangeIn = dir.Path("in-\xff\xfe.bin");  // not UTF-8
    // 0xc3 opens a two-byte UTF-8 sequence, but 0x28 is a plain '(' and cannot continue it.
    const std::string strangeOut = dir.Path("out-\xc3\x28.bin");
    const std::string strangeMissing = dir.Path("missing-\xff\x80");
    veltrano::test::WriteFile(strangeIn, data);
    // 5000 characters exceed Linux's limits for one name (255) and for a whole path (4096).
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
    // Trouble with the key expects status 2, trouble with the input or output status 1.
    // /proc/self/mem opens but fails at its first read, as nothing is mapped at address 0, so it
    // reaches the read error and not the open error.
    std::vector<Row> rows = {
        {"key file one byte over the limit", {"encrypt", "-k", dir.Path("over.key"), in, "-o", out}, kOpen,
         2, "is longer than 1 MiB", std::nullopt},
        {"key file exactly at the limit", {"encrypt", "-k", dir.Path("limit.key"), in, "-o", out}, kOpen,
         0, "", OneShot(data, atLimit)},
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
         OneShot(data, keyBytes), strangeOut},
        {"a missing name that is not UTF-8", {"encrypt", "-k", key, strangeMissing, "-o", out}, kOpen,
         1, "cannot open '" + strangeMissing + "'", std::nullopt},
        {"closed stdout as the output", {"encrypt", "-k", key, in}, kNoStdout, 1,
         "cannot write 'standard output': Bad file descriptor", std::nullopt},
        {"closed stdout as the output, from stdin", {"encrypt", "-k", key}, kNoStdout, 1,
         "cannot write 'standard output': Bad file descriptor", std::nullopt, {}, in},
        {"closed stdout, output to a file", {"encrypt", "-k", key, in, "-o", out}, kNoStdout, 0,
         "", OneShot(data, keyBytes)},
        {"closed stdin as the input", {"encrypt", "-k", key, "-", "-o", out}, kNoStdin, 1,
         "cannot read 'standard input': Bad file descriptor", std::nullopt},
    };
    if (geteuid() != 0) {  // root reads whatever the mode bits say
        veltrano::test::WriteFile(dir.Path("unreadable"), data);
        chmod(dir.Path("unreadable").c_str(), 0);
        rows.push_back({"unreadable input", {"encrypt", "-k", key, dir.Path("unreadable"), "-o", out},
                        kOpen, 1, "Permission denied", std::nullopt});
    }

    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row starts from a fresh input and no outputs, because the command refuses an
        // existing output without --force. strangeIn and key are written just once, so damage to
        // them would show in the later rows too.
        veltrano::test::WriteFile(in, data);
        fs::remove(out);
        fs::remove(strangeOut);
        const Outcome r = RunTool(row.args, row.closed, row.stdinPath);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exit, row.exit) << r.err;
        if (!row.message.empty()) {
            // rfind with position 0 matches only at the very start, so the message must begin with
            // the command's name.
            EXPECT_EQ(r.err.rfind("veltrano: ", 0), 0u) << r.err;
            EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
        }
        const std::string& path = row.outputPath.empty() ? out : row.outputPath;
        // For a failing row this demands that no output file is left, not even a partial one.
        EXPECT_EQ(fs::exists(path), row.output.has_value());
        // A missing output has already failed the check above, so it is not read here.
        if (row.output && fs::exists(path)) {
            EXPECT_TRUE(veltrano::test::ReadFile(path) == *row.output);
        }
        EXPECT_TRUE(veltrano::test::ReadFile(in) == data);
        EXPECT_TRUE(veltrano::test::ReadFile(strangeIn) == data);
        EXPECT_TRUE(veltrano::test::ReadFile(key) == keyBytes);
    }
}

}  // namespace
