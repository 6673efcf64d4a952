// Every kind of thing an output name can be, against every face that writes
// files: what is at the name afterwards, what a reader or the device got,
// the result, and that nothing else was left beside it. Library faces
// write regular files only; the C export and the command write devices,
// FIFOs and the standard output in place.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "one_shot.h"
#include "support_process.h"
#include "veltrano.h"
#include "veltrano.hpp"

namespace {

namespace fs = std::filesystem;
using veltrano::test::Bytes;
using veltrano::test::Exec;
using veltrano::test::InChild;
using veltrano::test::LoopDevice;
using veltrano::test::Names;
using veltrano::test::OwnMountTable;
using veltrano::test::ReadFile;
using veltrano::test::WriteFile;

const Bytes kKey = veltrano::test::FromString("output kinds key");
// More than a pipe holds, so that a FIFO is only written through while its
// reader keeps reading.
const Bytes kData = veltrano::test::PatternBytes(100'003, 18);
const Bytes kOld = veltrano::test::FromString("the old output, kept");
constexpr off_t kDeviceBytes = 256 * 1024;
// Generous: the runs take milliseconds, but valgrind may trace them.
constexpr auto kTimeout = std::chrono::seconds(120);

enum class Kind {
    kRegular,
    kSymlink,      // to a regular file beside it
    kCharDevice,   // a node for 1,3 (null)
    kFifo,         // with a reader
    kBlockDevice,  // a node for a loop device over a file
    kDevStdout,    // the names of the standard output, which is a file
    kDevFd1,
    kProcSelfFd1,
    kDirectory,
};

enum Face : unsigned {
    kExport = 1,        // Veltrano_FileEncryption
    kHelper = 2,        // veltrano::encrypt_file
    kBatch = 4,         // veltrano::encrypt_files
    kPython = 8,        // veltrano.encrypt_file
    kPythonBatch = 16,  // veltrano.encrypt_files
    kCommand = 32,      // veltrano encrypt
};
constexpr unsigned kLibrary = kHelper | kBatch | kPython | kPythonBatch;

// overwrite (-f for the command); the export has no such choice.
enum class Overwrite { kOff, kOn, kEither };

enum class Outcome {
    kInPlace,     // the thing at the name got the ciphertext and is still that thing
    kReplaced,    // a regular file with exactly the ciphertext took the name
    kExists,      // refused with EEXIST, the name as it was
    kNotRegular,  // refused with EINVAL before anything was written
    kDirectory,   // refused with EISDIR
};

struct Row {
    Kind kind;
    unsigned faces;
    Overwrite overwrite;
    Outcome outcome;
};

// The export writes whatever it opens in place and never replaces a name.
// The library faces replace only regular files (and links to them), and
// refuse anything else before writing. The command replaces regular files
// and writes devices, FIFOs and its standard output in place.
// clang-format off
const Row kTable[] = {
    // kind                  faces     overwrite             outcome
    {Kind::kRegular,         kExport,  Overwrite::kEither,   Outcome::kInPlace},
    {Kind::kRegular,         kLibrary, Overwrite::kOff,      Outcome::kExists},
    {Kind::kRegular,         kLibrary, Overwrite::kOn,       Outcome::kReplaced},
    {Kind::kRegular,         kCommand, Overwrite::kOff,      Outcome::kExists},
    {Kind::kRegular,         kCommand, Overwrite::kOn,       Outcome::kReplaced},

    {Kind::kSymlink,         kExport,  Overwrite::kEither,   Outcome::kInPlace},
    {Kind::kSymlink,         kLibrary, Overwrite::kOff,      Outcome::kExists},
    {Kind::kSymlink,         kLibrary, Overwrite::kOn,       Outcome::kReplaced},
    {Kind::kSymlink,         kCommand, Overwrite::kOff,      Outcome::kExists},
    {Kind::kSymlink,         kCommand, Overwrite::kOn,       Outcome::kReplaced},

    {Kind::kCharDevice,      kExport,  Overwrite::kEither,   Outcome::kInPlace},
    {Kind::kCharDevice,      kLibrary, Overwrite::kEither,   Outcome::kNotRegular},
    {Kind::kCharDevice,      kCommand, Overwrite::kEither,   Outcome::kInPlace},

    {Kind::kFifo,            kExport,  Overwrite::kEither,   Outcome::kInPlace},
    {Kind::kFifo,            kLibrary, Overwrite::kEither,   Outcome::kNotRegular},
    {Kind::kFifo,            kCommand, Overwrite::kEither,   Outcome::kInPlace},

    {Kind::kBlockDevice,     kExport,  Overwrite::kEither,   Outcome::kInPlace},
    {Kind::kBlockDevice,     kLibrary, Overwrite::kEither,   Outcome::kNotRegular},
    {Kind::kBlockDevice,     kCommand, Overwrite::kEither,   Outcome::kInPlace},

    // A name of a descriptor names no file of its own: never replaced.
    {Kind::kDevStdout,       kExport,  Overwrite::kEither,   Outcome::kInPlace},
    {Kind::kDevStdout,       kLibrary, Overwrite::kEither,   Outcome::kNotRegular},
    {Kind::kDevStdout,       kCommand, Overwrite::kEither,   Outcome::kInPlace},
    {Kind::kDevFd1,          kExport,  Overwrite::kEither,   Outcome::kInPlace},
    {Kind::kDevFd1,          kLibrary, Overwrite::kEither,   Outcome::kNotRegular},
    {Kind::kDevFd1,          kCommand, Overwrite::kEither,   Outcome::kInPlace},
    {Kind::kProcSelfFd1,     kExport,  Overwrite::kEither,   Outcome::kInPlace},
    {Kind::kProcSelfFd1,     kLibrary, Overwrite::kEither,   Outcome::kNotRegular},
    {Kind::kProcSelfFd1,     kCommand, Overwrite::kEither,   Outcome::kInPlace},

    {Kind::kDirectory,       kExport,  Overwrite::kEither,   Outcome::kDirectory},
    {Kind::kDirectory,       kLibrary, Overwrite::kEither,   Outcome::kDirectory},
    {Kind::kDirectory,       kCommand, Overwrite::kEither,   Outcome::kDirectory},
};
// clang-format on

// One run: a row for one face and one overwrite.
struct Cell {
    Kind kind;
    Face face;
    bool overwrite;
    Outcome outcome;
};

std::vector<Cell> Cells() {
    std::vector<Cell> cells;
    for (const Row& row : kTable)
        for (unsigned face = kExport; face <= kCommand; face <<= 1) {
            if ((row.faces & face) == 0) continue;
            const auto add = [&](bool overwrite) {
                cells.push_back({row.kind, static_cast<Face>(face), overwrite, row.outcome});
            };
            if (face == kExport || row.overwrite != Overwrite::kOn) add(false);
            if (face != kExport && row.overwrite != Overwrite::kOff) add(true);
        }
    return cells;
}

const char* NameOf(Kind kind) {
    switch (kind) {
        case Kind::kRegular: return "Regular";
        case Kind::kSymlink: return "SymlinkToRegular";
        case Kind::kCharDevice: return "CharDevice";
        case Kind::kFifo: return "FifoWithReader";
        case Kind::kBlockDevice: return "BlockDevice";
        case Kind::kDevStdout: return "DevStdout";
        case Kind::kDevFd1: return "DevFd1";
        case Kind::kProcSelfFd1: return "ProcSelfFd1";
        case Kind::kDirectory: return "Directory";
    }
    return "?";
}

const char* NameOf(Face face) {
    switch (face) {
        case kExport: return "CExport";
        case kHelper: return "CppHelper";
        case kBatch: return "CppBatch";
        case kPython: return "Python";
        case kPythonBatch: return "PythonBatch";
        case kCommand: return "Command";
    }
    return "?";
}

std::string CellName(const testing::TestParamInfo<Cell>& info) {
    const Cell& c = info.param;
    std::string name = std::string(NameOf(c.kind)) + "_" + NameOf(c.face);
    if (c.face != kExport) name += c.overwrite ? "_Overwrite" : "_NoOverwrite";
    return name;
}

// How gtest and ctest show a cell beside its name: the outcome it expects.
void PrintTo(const Cell& c, std::ostream* os) {
    switch (c.outcome) {
        case Outcome::kInPlace: *os << "written in place"; break;
        case Outcome::kReplaced: *os << "replaced atomically"; break;
        case Outcome::kExists: *os << "refused, EEXIST"; break;
        case Outcome::kNotRegular: *os << "refused, EINVAL, nothing written"; break;
        case Outcome::kDirectory: *os << "refused, EISDIR"; break;
    }
}

bool IsStdoutName(Kind kind) {
    return kind == Kind::kDevStdout || kind == Kind::kDevFd1 || kind == Kind::kProcSelfFd1;
}

// What a refusal says, and its errno.
struct Refusal {
    int code;
    const char* message;
    const char* pythonType;
};

std::optional<Refusal> RefusalOf(Outcome outcome) {
    switch (outcome) {
        case Outcome::kExists: return Refusal{EEXIST, "File exists", "FileExistsError"};
        case Outcome::kNotRegular:
            return Refusal{EINVAL, "not a regular file, never replaced", "OSError"};
        case Outcome::kDirectory: return Refusal{EISDIR, "Is a directory", "IsADirectoryError"};
        case Outcome::kInPlace:
        case Outcome::kReplaced: return std::nullopt;
    }
    return std::nullopt;
}

// Whether a child may have its own mount table: then a /dev of our own
// stands in for the system's, so that a face that replaced /dev/stdout
// replaces only ours.
bool CanOwnDev() {
    return geteuid() == 0 && veltrano::test::CanOwnMountTable();
}

std::string PythonScript() {
    return R"(import sys
import veltrano
src, dst, key_file, batch, overwrite = sys.argv[1:]
key = open(key_file, "rb").read()
try:
    if batch == "1":
        veltrano.encrypt_files([(src, dst)], key, overwrite=overwrite == "1")
    else:
        veltrano.encrypt_file(src, dst, key, overwrite=overwrite == "1")
except Exception as e:
    if hasattr(e, "exceptions"):
        e = e.exceptions[0]
    sys.stderr.write(f"{type(e).__name__}\n{getattr(e, 'filename', None)}\n{e}\n")
    sys.exit(e.errno if isinstance(e, OSError) and e.errno else 255)
)";
}

// In the child: the cell's face, run here or in place of this process.
// Exits 0 when done; a refusal exits with its errno (the export with
// minus its result code) and says what() on standard error.
[[noreturn]] void RunFace(const Cell& c, const std::string& in, const std::string& out,
                          const std::string& keyFile) {
    const auto key = std::string_view(reinterpret_cast<const char*>(kKey.data()), kKey.size());
    try {
        switch (c.face) {
            case kExport:
                _exit(-Veltrano_FileEncryption(in.c_str(), out.c_str(), kKey.data(),
                                               static_cast<std::int32_t>(kKey.size())));
            case kHelper: veltrano::encrypt_file(in, out, key, {.overwrite = c.overwrite}); _exit(0);
            case kBatch: {
                const veltrano::FilePair pairs[] = {{in, out}};
                try {
                    veltrano::encrypt_files(pairs, key, {.overwrite = c.overwrite});
                } catch (const veltrano::FilesError& e) {
                    throw e.failures().front().error;
                }
                _exit(0);
            }
            case kPython:
            case kPythonBatch:
                Exec({VELTRANO_PYTHON, "-c", PythonScript(), in, out, keyFile, c.face == kPythonBatch ? "1" : "0",
                      c.overwrite ? "1" : "0"},
                     {std::string("PYTHONPATH=") + VELTRANO_PYTHON_PATH, "PYTHONDONTWRITEBYTECODE=1"});
            case kCommand: {
                std::vector<std::string> args = {"encrypt", "-q", "-k", keyFile, in, "-o", out};
                if (c.overwrite) args.push_back("-f");
                Exec(veltrano::test::ToolCommandLine(std::move(args)));
            }
        }
    } catch (const fs::filesystem_error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        _exit(e.code().value());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    _exit(255);
}

class OutputKinds : public testing::TestWithParam<Cell> {
protected:
    veltrano::test::TempDir dir;
    std::string in = dir.Path("in.bin");
    std::string keyFile = dir.Path("key");
    std::string stdoutFile = dir.Path("so.vt");  // the child's standard output
    std::string out = dir.Path("out");
    std::string target = dir.Path("target.bin");  // where the symbolic link points
    std::string ownDev = dir.Path("dev");         // the child's /dev, when it has its own
    std::optional<LoopDevice> loop;
    ino_t inode = 0;  // the output's, before the run

    // A reader that keeps the FIFO's other end open and takes all it gets.
    int reader = -1;
    Bytes read;

    ~OutputKinds() override {
        if (reader >= 0) close(reader);
    }

    // The child's /dev: the names of the standard streams as the system
    // has them, and the few nodes a program may open.
    void MakeOwnDev() {
        fs::create_directory(ownDev);
        for (const auto& [name, to] : {std::pair{"stdin", "/proc/self/fd/0"}, {"stdout", "/proc/self/fd/1"},
                                       {"stderr", "/proc/self/fd/2"}, {"fd", "/proc/self/fd"}})
            fs::create_symlink(to, ownDev + "/" + name);
        for (const auto& [name, minor] : {std::pair{"null", 3u}, {"zero", 5u}, {"random", 8u}, {"urandom", 9u}})
            ASSERT_EQ(mknod((ownDev + "/" + name).c_str(), S_IFCHR | 0666, makedev(1, minor)), 0) << name;
    }

    // Makes the thing at the output's name; false to skip the cell.
    bool MakeOutput(Kind kind) {
        switch (kind) {
            case Kind::kRegular: WriteFile(out, kOld); break;
            case Kind::kSymlink:
                WriteFile(target, kOld);
                fs::create_symlink("target.bin", out);
                break;
            case Kind::kCharDevice:
                if (mknod(out.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) return false;
                break;
            case Kind::kFifo:
                if (mkfifo(out.c_str(), 0600) != 0) return false;
                reader = open(out.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                break;
            case Kind::kBlockDevice: {
                const std::string backing = dir.Path("backing");
                WriteFile(backing, Bytes(static_cast<std::size_t>(kDeviceBytes), 0));
                loop.emplace(backing);
                if (!loop->attached() || mknod(out.c_str(), S_IFBLK | 0600, loop->rdev()) != 0) return false;
                break;
            }
            case Kind::kDevStdout: out = "/dev/stdout"; break;
            case Kind::kDevFd1: out = "/dev/fd/1"; break;
            case Kind::kProcSelfFd1: out = "/proc/self/fd/1"; break;
            case Kind::kDirectory: fs::create_directory(out); break;
        }
        struct stat st {};
        if (!IsStdoutName(kind)) inode = lstat(out.c_str(), &st) == 0 ? st.st_ino : 0;
        return true;
    }

    void Drain() {
        char buffer[65536];
        for (ssize_t n; reader >= 0 && (n = ::read(reader, buffer, sizeof buffer)) > 0;)
            read.insert(read.end(), buffer, buffer + n);
    }

    struct Ran {
        int exit = -1;  // -1 when ended by a signal or killed at the timeout
        std::string err;
    };

    // The cell's face in a child whose standard output is so.vt, as after
    // "> so.vt"; the FIFO is read while it runs.
    Ran Run(const Cell& c, bool withOwnDev) {
        int err[2];
        if (pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        const pid_t pid = veltrano::test::Start([&]() -> int {
            const int null = open("/dev/null", O_RDONLY);
            const int so = open(stdoutFile.c_str(), O_WRONLY | O_TRUNC);
            if (null < 0 || so < 0 || dup2(null, 0) < 0 || dup2(so, 1) < 0 || dup2(err[1], 2) < 0) _exit(200);
            if (withOwnDev && (!OwnMountTable() || mount(ownDev.c_str(), "/dev", "none", MS_BIND, nullptr) != 0))
                _exit(201);
            RunFace(c, in, out, keyFile);
        });
        close(err[1]);
        fcntl(err[0], F_SETFL, O_NONBLOCK);
        Ran ran;
        const auto deadline = std::chrono::steady_clock::now() + kTimeout;
        const auto drainErr = [&] {
            char buffer[4096];
            for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;)
                ran.err.append(buffer, static_cast<std::size_t>(n));
        };
        int status = 0;
        for (;;) {
            pollfd fds[2] = {{err[0], POLLIN, 0}, {reader, POLLIN, 0}};
            poll(fds, 2, 10);
            drainErr();
            Drain();
            if (waitpid(pid, &status, WNOHANG) == pid) break;
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                status = -1;
                break;
            }
            // A FIFO whose writer closed polls readable for ever.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        drainErr();
        Drain();
        close(err[0]);
        ran.exit = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return ran;
    }

    // The name afterwards, and what the thing behind it got.
    void ExpectOutput(const Cell& c, const Bytes& cipher) {
        const bool wrote = c.outcome == Outcome::kInPlace || c.outcome == Outcome::kReplaced;
        struct stat st {};
        const bool there = lstat(out.c_str(), &st) == 0;
        switch (c.kind) {
            case Kind::kRegular:
                ASSERT_TRUE(there && S_ISREG(st.st_mode));
                EXPECT_EQ(ReadFile(out), wrote ? cipher : kOld);
                if (c.outcome == Outcome::kReplaced)
                    EXPECT_NE(st.st_ino, inode) << "a new file takes the name";
                else
                    EXPECT_EQ(st.st_ino, inode) << "the same file";
                break;
            case Kind::kSymlink:
                ASSERT_TRUE(there);
                if (c.outcome == Outcome::kReplaced) {
                    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the name itself is replaced";
                    EXPECT_EQ(ReadFile(out), cipher);
                } else {
                    ASSERT_TRUE(S_ISLNK(st.st_mode));
                    EXPECT_EQ(fs::read_symlink(out), "target.bin");
                }
                EXPECT_EQ(ReadFile(target), c.outcome == Outcome::kInPlace ? cipher : kOld);
                break;
            case Kind::kCharDevice:
                ASSERT_TRUE(there);
                EXPECT_TRUE(S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3)) << "still the node";
                break;
            case Kind::kFifo:
                ASSERT_TRUE(there);
                EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "still the FIFO";
                EXPECT_EQ(read, wrote ? cipher : Bytes{}) << "what the reader got";
                break;
            case Kind::kBlockDevice: {
                ASSERT_TRUE(there);
                EXPECT_TRUE(S_ISBLK(st.st_mode) && st.st_rdev == loop->rdev()) << "still the node";
                Bytes want(static_cast<std::size_t>(kDeviceBytes), 0);
                if (wrote) std::copy(cipher.begin(), cipher.end(), want.begin());
                EXPECT_TRUE(loop->Contents(static_cast<std::size_t>(kDeviceBytes)) == want) << "what the device holds";
                break;
            }
            case Kind::kDevStdout:
            case Kind::kDevFd1:
            case Kind::kProcSelfFd1: {
                const std::string dev = CanOwnDev() ? ownDev : "/dev";
                EXPECT_TRUE(fs::is_symlink(dev + "/stdout") && fs::read_symlink(dev + "/stdout") == "/proc/self/fd/1");
                EXPECT_TRUE(fs::is_symlink(dev + "/fd") && fs::read_symlink(dev + "/fd") == "/proc/self/fd");
                break;
            }
            case Kind::kDirectory:
                ASSERT_TRUE(there && S_ISDIR(st.st_mode));
                EXPECT_TRUE(fs::is_empty(out));
                break;
        }
        EXPECT_EQ(ReadFile(stdoutFile), IsStdoutName(c.kind) && wrote ? cipher : Bytes{})
            << "what went to standard output";
    }

    // The result code, exit status, exception and message.
    void ExpectResult(const Cell& c, const Ran& ran) {
        const auto refusal = RefusalOf(c.outcome);
        if (!refusal) {
            EXPECT_EQ(ran.exit, 0) << ran.err;
            EXPECT_EQ(ran.err, "");
            return;
        }
        switch (c.face) {
            case kExport:
                EXPECT_EQ(ran.exit, -VELTRANO_FILE_OUTPUT_NOT_OPENED) << "the export's refusal";
                return;
            case kPython:
            case kPythonBatch:
                EXPECT_EQ(ran.err.rfind(std::string(refusal->pythonType) + "\n" + out + "\n", 0), 0u)
                    << "the type and filename: " << ran.err;
                break;
            case kCommand:
                EXPECT_EQ(ran.exit, 1) << ran.err;
                EXPECT_NE(ran.err.find("'" + out + "'"), std::string::npos) << ran.err;
                break;
            case kHelper:
            case kBatch: EXPECT_NE(ran.err.find(out), std::string::npos) << ran.err; break;
        }
        if (c.face != kCommand) {
            EXPECT_EQ(ran.exit, refusal->code) << "errno; " << ran.err;
        }
        EXPECT_NE(ran.err.find(refusal->message), std::string::npos) << ran.err;
    }
};

TEST_P(OutputKinds, Outcome) {
    const Cell& c = GetParam();
    if ((c.face & (kPython | kPythonBatch)) != 0 && std::string(VELTRANO_PYTHON_PATH).empty())
        GTEST_SKIP() << "the Python module is not built in this preset";
    if ((c.kind == Kind::kCharDevice || c.kind == Kind::kBlockDevice) && geteuid() != 0)
        GTEST_SKIP() << "device nodes need root";
    // As root, a face that replaced /dev/stdout would replace the system's.
    const bool ownDevNeeded = IsStdoutName(c.kind) && geteuid() == 0;
    if (ownDevNeeded && !CanOwnDev()) GTEST_SKIP() << "no mount table of our own, for a /dev of our own";

    WriteFile(in, kData);
    veltrano::test::WriteKeyFile(keyFile, kKey);
    WriteFile(stdoutFile, {});
    if (ownDevNeeded) {
        ASSERT_NO_FATAL_FAILURE(MakeOwnDev());
    }
    if (!MakeOutput(c.kind)) GTEST_SKIP() << "cannot make the " << NameOf(c.kind) << " here";
    const auto before = Names(dir.Path("."));
    const auto devBefore = ownDevNeeded ? Names(ownDev) : std::set<std::string>{};

    const Ran ran = Run(c, ownDevNeeded);
    ASSERT_NE(ran.exit, 200) << "could not set up the child";
    ASSERT_NE(ran.exit, 201) << "could not give the child its own /dev";
    ASSERT_NE(ran.exit, 127) << "could not run the face's program";

    ExpectResult(c, ran);
    ExpectOutput(c, veltrano::test::OneShot(kKey, kData));
    EXPECT_EQ(ReadFile(in), kData) << "the input is untouched";
    EXPECT_EQ(Names(dir.Path(".")), before) << "nothing left beside the output";
    if (ownDevNeeded) {
        EXPECT_EQ(Names(ownDev), devBefore) << "nothing left in /dev";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, OutputKinds, testing::ValuesIn(Cells()), CellName);

}  // namespace
