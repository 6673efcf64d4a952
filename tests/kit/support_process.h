// The test kit's process part, for the programs that start processes:
// child processes and the command, another user, mount tables of their
// own, loop devices and file systems mounted by FUSE. POSIX only; on the
// kit's core (support.h).
#ifndef VELTRANO_TESTS_SUPPORT_PROCESS_H
#define VELTRANO_TESTS_SUPPORT_PROCESS_H

#include <pwd.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support.h"

namespace veltrano::test {

// A child process to run: its arguments and standard streams. Standard
// error is always captured; standard output is unless redirected.
struct Spawn {
    std::vector<std::string> args;      // after the program's own name
    Bytes input = {};                   // fed to standard input through a pipe
    std::string stdoutPath = {};        // standard output appends here instead of a pipe
    std::vector<std::string> env = {};  // NAME=value, added to this process's environment
    std::uint64_t fileSizeLimit = 0;    // RLIMIT_FSIZE, when not 0 (EFBIG, no SIGXFSZ)
    bool oneCore = false;               // the child may run on one CPU only
    std::string cwd = {};               // where it runs, when not here
    std::string stdinPath = {};         // standard input reads this file instead of `input`
    std::uint64_t stdinOffset = 0;      // ... from here, as if read that far already
    bool closeStdin = false;            // the child starts without a standard input
    bool closeStdout = false;           // ... or without a standard output
    int timeoutMs = 0;                  // when not 0, the child is killed after this long
};

struct Result {
    int exit = -1;  // -1 when ended by a signal or killed at the timeout
    bool timedOut = false;
    Bytes out;
    std::string err;
};

// The argv that starts one of this build's programs with these arguments:
// in a cross build the emulator comes first, and the program keeps its own
// argv[0]. Its first element is the file to execute.
std::vector<std::string> CommandLine(const std::string& program, std::vector<std::string> args);

// Whether this build's programs run under an emulator. The emulator is then
// the process that a test sees: checks of the process itself (whether it can
// be dumped, its limits) would check the emulator, not the program.
bool UnderEmulator();

// Runs program (through CommandLine) in a session of its own, so that it has
// no terminal, and waits for it.
Result Run(const std::string& program, Spawn spawn);

// In a forked child: the program at argv[0] with these arguments in place
// of this process, NAME=value entries of env added to its environment;
// exit status 127 when it cannot be started.
[[noreturn]] void Exec(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

// Runs body in a forked child, which exits with body's result, or with 99
// for an exception that escaped body; the child's pid.
int Start(const std::function<int()>& body);
// Start(body), waited for: the child's exit status, 99 for an exception
// that escaped body, or -signal when a signal ended it.
int InChild(const std::function<int()>& body);
// The exit status of the child pid, or -signal when a signal ended it.
int WaitFor(int pid);

// A user other than root, for what root's privileges would hide: none
// unless this process is root and the user is there.
std::optional<passwd> User(const char* name);
// In a child: that user's identity, with no supplementary groups; false
// when it cannot be had.
bool BecomeUser(const passwd& user);

// In a child: a mount table of its own, whose changes stay there.
bool OwnMountTable();
// In a child: its own mount table, with this process's /proc/<pid>/fd and
// /proc/<pid>/status covered, as a container with a /proc of its own or
// none would. Unnamed temporaries then cannot be named, and the umask cannot
// be read from there.
bool HideProc();
// Whether a child can have a mount table of its own here (mount
// namespaces, and the privilege for them).
bool CanOwnMountTable();
// Whether a child can hide /proc here (as root, with mount namespaces).
bool CanHideProc();

// In a child: from now on the kernel refuses to link an open file by its
// descriptor (linkat with AT_EMPTY_PATH) with `error`, as older kernels do
// without CAP_DAC_READ_SEARCH. False where no seccomp filter can say so: not
// x86-64, or an emulator or valgrind between the program and the kernel.
bool RefuseLinksByDescriptor(int error);

// A loop device over a file (as root), detached when the last descriptor
// of it closes, also when this process dies. It has no node of its own:
// make one with mknod and rdev().
class LoopDevice {
public:
    explicit LoopDevice(const std::string& backing);
    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    bool attached() const { return fd_ >= 0; }
    dev_t rdev() const { return rdev_; }
    // Its first size bytes; none when they cannot all be read.
    Bytes Contents(std::size_t size) const;

private:
    int fd_ = -1;
    dev_t rdev_ = 0;
};

// Whether this process runs under valgrind, which follows every program it
// starts.
bool UnderValgrind();

// A file system that a program mounts (bindfs, a FUSE driver), or one of
// the kernel's own, unmounted when this goes. Root only; reason() says why, when it is not mounted.
class Mount {
public:
    // The program's argv; it must mount at mountPoint and return.
    Mount(const std::vector<std::string>& argv, const std::string& mountPoint);
    ~Mount();
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

    bool mounted() const { return reason_.empty(); }
    const std::string& reason() const { return reason_; }

    // bindfs of source at mountPoint: the same files, reported on another
    // device.
    static std::unique_ptr<Mount> Bindfs(const std::string& source, const std::string& mountPoint);
    // A fresh 16 MiB file system in image, at mountPoint: exFAT through
    // exfat-fuse, on a loop device (no hard links, no renames that refuse to
    // replace), or FAT through fusefat (no modes either).
    static std::unique_ptr<Mount> Exfat(const std::string& image, const std::string& mountPoint);
    static std::unique_ptr<Mount> Fat(const std::string& image, const std::string& mountPoint);
    // One of the kernel's file systems in memory at mountPoint, by its type:
    // tmpfs (with POSIX ACLs) or ramfs (modes, but no ACLs); options are
    // added to its mount options (tmpfs' "size=1m": a device that fills).
    static std::unique_ptr<Mount> Memory(const std::string& type, const std::string& mountPoint,
                                         const std::string& options = "");

private:
    explicit Mount(std::string reason) : reason_(std::move(reason)) {}
    std::string mountPoint_;
    std::string reason_;
    std::unique_ptr<LoopDevice> loop_;
};

#ifdef VELTRANO_TOOL
// The veltrano command, for the programs that test it.
inline Result RunTool(Spawn spawn) { return Run(VELTRANO_TOOL, std::move(spawn)); }
// Its argv, for the tests that start it themselves.
inline std::vector<std::string> ToolCommandLine(std::vector<std::string> args) {
    return CommandLine(VELTRANO_TOOL, std::move(args));
}
#endif

}  // namespace veltrano::test

#endif
