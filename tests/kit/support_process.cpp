/*
 * Starts child processes with chosen streams and limits, changes what a process sees of the
 * system, and attaches loop devices and file systems for tests. Run prepares argv, environment and
 * pipes before it forks; StartChild then makes direct system calls up to the exec while the parent
 * serves the pipes through poll. Start, WaitFor and InChild run a C++ function in a fork instead,
 * and the Can... probes and RunQuietly build on them, so that changes to the process end with the
 * child. The Mount factories report a missing prerequisite as a reason in the returned object.
 */
#include "support_process.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/loop.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <thread>

#include "emulator.h"

extern "C" char** environ;

namespace veltrano::test {

namespace {

// In the child, between fork and exec: only calls that are safe there.
[[noreturn]] void StartChild(const Spawn& s, char* const* argv, char* const* envp, int in, int out,
                             int err) {
    setsid();
    if (s.oneCore) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        sched_setaffinity(0, sizeof one, &one);
    }
    // The directory changes before the files below are opened, so relative stdinPath, stdoutPath
    // and argv[0] are resolved from cwd. Status 126 tells this failure from a failed exec, which
    // gives 127.
    if (!s.cwd.empty() && chdir(s.cwd.c_str()) != 0) _exit(126);
    if (!s.stdinPath.empty()) in = open(s.stdinPath.c_str(), O_RDONLY | O_CLOEXEC);
    // dup2 shares the file offset, so the program's first read starts at stdinOffset.
    if (!s.stdinPath.empty() && s.stdinOffset != 0) lseek(in, static_cast<off_t>(s.stdinOffset), SEEK_SET);
    // There is no O_CREAT here: the file must exist already.
    if (!s.stdoutPath.empty()) out = open(s.stdoutPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    // The copies that dup2 makes do not carry close-on-exec, so they survive the exec while the
    // pipe ends they came from close.
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Closing must follow the dup2 calls, which would open 0 and 1 again.
    if (s.closeStdin) close(0);
    if (s.closeStdout) close(1);
    if (s.fileSizeLimit != 0) {
        // A limit past what rlim_t holds is no limit at all.
        const rlim_t bytes = s.fileSizeLimit < RLIM_INFINITY ? static_cast<rlim_t>(s.fileSizeLimit)
                                                              : RLIM_INFINITY;
        const rlimit limit{bytes, bytes};
        setrlimit(RLIMIT_FSIZE, &limit);
        // An ignored signal stays ignored across exec, so this reaches the program.
        signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
    }
    execve(argv[0], argv, envp);
    _exit(127);
}

}  // namespace

namespace {
// The macro is either empty or string literals that each end in a comma. In a native build the
// list is thus just the terminating nullptr, which is what UnderEmulator looks at.
const char* const kEmulator[] = {VELTRANO_TEST_EMULATOR nullptr};
const char* const kEmulatorArgv0[] = {VELTRANO_TEST_EMULATOR_ARGV0 nullptr};
}  // namespace

std::vector<std::string> CommandLine(const std::string& program, std::vector<std::string> args) {
    std::vector<std::string> line;
    for (const char* const* a = kEmulator; *a != nullptr; ++a) line.emplace_back(*a);
    // With an emulator "emu" and the option "-0", program "p" and argument "a" give: emu -0 p p a.
    // The first p is the argv[0] to show, the second the file to load.
    if (UnderEmulator() && kEmulatorArgv0[0] != nullptr) line.insert(line.end(), {kEmulatorArgv0[0], program});
    line.push_back(program);
    line.insert(line.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    return line;
}

bool UnderEmulator() { return kEmulator[0] != nullptr; }

Result Run(const std::string& program, Spawn s) {
    signal(SIGPIPE, SIG_IGN);  // a child that stops reading must not end us
    std::vector<std::string> args = CommandLine(program, std::move(s.args));
    // The pointers refer into args and s.env, which must stay unchanged until the exec. All of
    // this is built before the fork because allocating in the child of a threaded process could
    // deadlock.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    for (auto& e : s.env) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Close-on-exec keeps the ends out of programs started meanwhile by other threads; a stray
    // write end there would hold back the end of file.
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) StartChild(s, argv.data(), envp.data(), in[0], out[1], err[1]);
    // The parent must drop the child's ends: while it held a write end of out or err itself, the
    // reads below would never see the end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // A blocking write of a large input could stall here while the child stalls on a full output
    // pipe, and neither would go on.
    fcntl(in[1], F_SETFL, O_NONBLOCK);

    using Clock = std::chrono::steady_clock;
    const bool timed = s.timeoutMs > 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(s.timeoutMs);
    Result r;
    // True just once, at the moment it kills the child. Later calls return false, so the wait loop
    // further down goes on until the killed child is reaped.
    const auto overdue = [&] {
        if (!timed || r.timedOut || Clock::now() <= deadline) return false;
        kill(pid, SIGKILL);
        r.timedOut = true;
        return true;
    };
    std::size_t written = 0;
    int inFd = in[1];
    // With nothing to feed, the write end closes at once and the child reads end of file instead
    // of waiting.
    if (s.input.empty()) {
        close(inFd);
        inFd = -1;
    }
    bool outOpen = true, errOpen = true;
    // Unsent input does not keep the loop going; it ends when both outputs are closed or the time
    // is up. A redirected standard output leaves its pipe without a writer after the exec, so that
    // side ends early.
    while ((outOpen || errOpen) && !overdue()) {
        // A negative descriptor is skipped by poll.
        pollfd fds[3] = {{outOpen ? out[0] : -1, POLLIN, 0},
                         {errOpen ? err[0] : -1, POLLIN, 0},
                         {inFd, POLLOUT, 0}};
        // A timed run wakes at least every 100 ms to look at the deadline; an untimed one sleeps
        // until something happens. An interrupted poll simply goes round again.
        if (poll(fds, 3, timed ? 100 : -1) <= 0) continue;
        char buffer[65536];
        // Any event counts, not just POLLIN: a closed pipe may report POLLHUP alone, and the read
        // that returns 0 is what marks it closed.
        if (fds[0].revents != 0) {
            const ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n <= 0)
                outOpen = false;
            else
                r.out.insert(r.out.end(), buffer, buffer + n);
        }
        if (fds[1].revents != 0) {
            const ssize_t n = read(err[0], buffer, sizeof buffer);
            if (n <= 0)
                errOpen = false;
            else
                r.err.append(buffer, static_cast<std::size_t>(n));
        }
        if (fds[2].revents != 0) {
            // EPIPE once the child stops reading: the rest is not needed.
            const ssize_t n = write(inFd, s.input.data() + written, s.input.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            // Writes may be partial: if the pipe takes 65536 of 100000 bytes, the next round
            // offers the remaining 34464. Closing after the last byte gives the child its end of
            // file.
            if (n < 0 || written == s.input.size()) {
                close(inFd);
                inFd = -1;
            }
        }
    }
    if (inFd >= 0) close(inFd);
    close(out[0]);
    close(err[0]);
    int status = 0;
    // A child can close its outputs and still run, so the deadline holds here too: look every 5 ms
    // rather than block.
    if (timed) {
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (overdue()) {
                waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    } else {
        waitpid(pid, &status, 0);
    }
    // A timed-out run reports -1 even if the child managed to exit by itself just before the kill.
    r.exit = WIFEXITED(status) && !r.timedOut ? WEXITSTATUS(status) : -1;
    return r;
}

void Exec(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // putenv keeps the string itself, which lives until the exec.
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    // execv passes on environ as the putenv calls left it, so they come first. An entry there
    // replaces a variable of the same name.
    execv(args[0], args.data());
    _exit(127);
}

int WaitFor(int pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    // Exit status 3 gives 3; an end by SIGKILL gives -9, so the two cannot be confused.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

int Start(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        try {
            // _exit skips the exit handlers and stdio buffers inherited from the parent, which
            // would otherwise run or be flushed twice. Only the low eight bits of the result
            // arrive: 256 reads as 0, -1 as 255.
            _exit(body());
        } catch (...) {
            _exit(99);
        }
    }
    return pid;
}

int InChild(const std::function<int()>& body) { return WaitFor(Start(body)); }

std::optional<passwd> User(const char* name) {
    if (geteuid() != 0) return std::nullopt;
    const passwd* pw = getpwnam(name);
    if (pw == nullptr || pw->pw_uid == 0) return std::nullopt;
    // This copies the structure, not its strings: they still point into getpwnam's storage, which
    // a later lookup may overwrite. The user and group numbers are the caller's own.
    return *pw;
}

bool BecomeUser(const passwd& user) {
    // The order matters: setgroups and setgid need the privilege that setuid gives up for good.
    return setgroups(0, nullptr) == 0 && setgid(user.pw_gid) == 0 && setuid(user.pw_uid) == 0;
}

// The unused names are given: valgrind checks them.
bool OwnMountTable() {
    // A new namespace starts as a copy whose shared mounts still propagate to the old one. Making
    // the whole tree private is what keeps later mounts in this process.
    return unshare(CLONE_NEWNS) == 0 && mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) == 0;
}

// The bind mount is given no type: with one, runs under valgrind went wrong.
bool HideProc() {
    // The path names the process that calls this, so call it after the fork, in the child whose
    // entries are to vanish.
    const std::string self = "/proc/" + std::to_string(getpid());
    return OwnMountTable() && mount("none", (self + "/fd").c_str(), "tmpfs", 0, "mode=0500") == 0 &&
           mount("/dev/null", (self + "/status").c_str(), nullptr, MS_BIND, nullptr) == 0;
}

bool CanOwnMountTable() {
    // Tried in a child, since unshare would change the caller itself, and once per process: the
    // static keeps the answer.
    static const bool can = InChild([] { return OwnMountTable() ? 0 : 1; }) == 0;
    return can;
}

bool CanHideProc() {
    static const bool can = InChild([] { return HideProc() ? 0 : 1; }) == 0;
    return can;
}

bool RefuseLinksByDescriptor(int error) {
#if defined(__x86_64__)
    if (UnderEmulator() || UnderValgrind()) return false;
    // The flags are linkat's fifth argument; their low half holds
    // AT_EMPTY_PATH.
    constexpr auto kFlags = static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 4 * sizeof(std::uint64_t));
    // Jump operands count the instructions to skip. Another architecture or another call than
    // linkat falls through to an ALLOW; a match skips it. The architecture is tested first because
    // call numbers mean something only within one. The last test is reversed: with AT_EMPTY_PATH
    // set it goes on to the ERRNO line, otherwise it skips that to the final ALLOW.
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_linkat, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFlags),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, AT_EMPTY_PATH, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog filter = {static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    // Without no_new_privs an unprivileged process may not install a filter. Neither step can be
    // undone, and both pass to children and through exec.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
#else
    (void)error;
    return false;
#endif
}

// The loop driver's major number is 7.
LoopDevice::LoopDevice(const std::string& backing) {
    const int file = open(backing.c_str(), O_RDWR | O_CLOEXEC);
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    // Another process may take the free device first: ask again.
    for (int attempt = 0; file >= 0 && control >= 0 && attempt < 20 && fd_ < 0; ++attempt) {
        const int number = ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0) break;
        // A temporary node beside the backing file serves where /dev has none for this number. A
        // leftover is removed first, as mknod refuses an existing name, and the node goes again
        // once the descriptor is open.
        const std::string node = backing + ".node";
        unlink(node.c_str());
        if (mknod(node.c_str(), S_IFBLK | 0600, makedev(7, number)) != 0) break;
        const int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
        unlink(node.c_str());
        if (fd < 0) break;
        if (ioctl(fd, LOOP_SET_FD, file) != 0) {
            close(fd);
            continue;
        }
        loop_info64 info{};
        // With this flag the kernel detaches the device at its last close, so fd_ must stay open
        // for as long as the device is wanted.
        info.lo_flags = LO_FLAGS_AUTOCLEAR;
        ioctl(fd, LOOP_SET_STATUS64, &info);
        fd_ = fd;
        rdev_ = makedev(7, static_cast<unsigned>(number));
    }
    // The driver holds its own reference to the backing file, so this descriptor is no longer
    // needed.
    if (file >= 0) close(file);
    if (control >= 0) close(control);
}

LoopDevice::~LoopDevice() {
    if (fd_ < 0) return;
    ioctl(fd_, LOOP_CLR_FD, 0);  // in case the auto-clear flag did not take
    close(fd_);
}

Bytes LoopDevice::Contents(std::size_t size) const {
    Bytes bytes(size);
    // Reads through the device, not the backing file. A short read counts as failure and gives an
    // empty result.
    if (pread(fd_, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) return {};
    return bytes;
}

bool UnderValgrind() {
    const char* preload = getenv("LD_PRELOAD");
    return preload != nullptr && std::strstr(preload, "vgpreload") != nullptr;
}

namespace {

constexpr long kFuseMagic = 0x65735546;

// Runs argv to its end with its output discarded: its exit status, or a
// negative value when it could not run or a signal ended it.
int RunQuietly(const std::vector<std::string>& argv) {
    // The return type is spelled out because Exec never returns: the lambda would otherwise be
    // deduced as void and not fit InChild.
    return InChild([&]() -> int {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        Exec(argv);
    });
}

// Why a FUSE mount cannot be had here, or empty.
std::string WhyNoFuse(const std::string& program) {
    if (geteuid() != 0) return "needs root";
    if (UnderValgrind()) return "valgrind would follow the FUSE daemon";
    // Opening tests the driver as well as the node, which can exist without it.
    const int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) return std::string("no FUSE here: /dev/fuse: ") + std::strerror(errno);
    close(fuse);
    if (access(program.c_str(), X_OK) != 0) return program + " is not installed";
    return {};
}

}  // namespace

Mount::Mount(const std::vector<std::string>& argv, const std::string& mountPoint) {
    if (const int status = RunQuietly(argv); status != 0) {
        reason_ = argv[0] + " could not mount here (status " + std::to_string(status) + ")";
        return;
    }
    // Exit status 0 is not proof enough: the mount point itself must now report a FUSE file
    // system.
    struct statfs st {};
    if (statfs(mountPoint.c_str(), &st) != 0 || st.f_type != kFuseMagic) {
        reason_ = argv[0] + " mounted nothing";
        return;
    }
    // Set last, so that the destructor unmounts only what was confirmed.
    mountPoint_ = mountPoint;
}

Mount::~Mount() {
    if (mountPoint_.empty()) return;
    // A daemon still busy with the last request is left to end on its own.
    if (umount2(mountPoint_.c_str(), 0) != 0) umount2(mountPoint_.c_str(), MNT_DETACH);
}

std::unique_ptr<Mount> Mount::Bindfs(const std::string& source, const std::string& mountPoint) {
    const std::string program = "/usr/bin/bindfs";
    // The constructor that takes a reason is private, out of make_unique's reach, hence the plain
    // new.
    if (std::string why = WhyNoFuse(program); !why.empty()) return std::unique_ptr<Mount>(new Mount(why));
    return std::make_unique<Mount>(std::vector<std::string>{program, source, mountPoint}, mountPoint);
}

std::unique_ptr<Mount> Mount::Exfat(const std::string& image, const std::string& mountPoint) {
    const std::string program = "/usr/sbin/mount.exfat-fuse";
    if (std::string why = WhyNoFuse(program); !why.empty()) return std::unique_ptr<Mount>(new Mount(why));
    if (access("/usr/sbin/mkfs.exfat", X_OK) != 0)
        return std::unique_ptr<Mount>(new Mount("mkfs.exfat (exfatprogs) is not installed"));
    close(open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    // truncate extends the emptied file to 16 << 20 = 16777216 bytes without writing them; mkfs
    // takes its size from that.
    if (truncate(image.c_str(), 16 << 20) != 0 || RunQuietly({"/usr/sbin/mkfs.exfat", image}) != 0)
        return std::unique_ptr<Mount>(new Mount("mkfs.exfat failed"));
    // exfat-fuse wants a block device.
    auto loop = std::make_unique<LoopDevice>(image);
    if (!loop->attached()) return std::unique_ptr<Mount>(new Mount("no loop device to be had"));
    const std::string node = image + ".dev";
    if (mknod(node.c_str(), S_IFBLK | 0600, loop->rdev()) != 0)
        return std::unique_ptr<Mount>(new Mount("cannot make a device node"));
    auto mount = std::make_unique<Mount>(std::vector<std::string>{program, node, mountPoint}, mountPoint);
    // The mount owns the device from here. ~Mount unmounts in its body, before its members are
    // destroyed, so the device is let go after the file system on it.
    mount->loop_ = std::move(loop);
    return mount;
}

std::unique_ptr<Mount> Mount::Fat(const std::string& image, const std::string& mountPoint) {
    const std::string program = "/usr/bin/fusefat";
    if (std::string why = WhyNoFuse(program); !why.empty()) return std::unique_ptr<Mount>(new Mount(why));
    if (access("/usr/sbin/mkfs.fat", X_OK) != 0)
        return std::unique_ptr<Mount>(new Mount("mkfs.fat (dosfstools) is not installed"));
    close(open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (truncate(image.c_str(), 16 << 20) != 0 || RunQuietly({"/usr/sbin/mkfs.fat", image}) != 0)
        return std::unique_ptr<Mount>(new Mount("mkfs.fat failed"));
    // The driver is given the image file itself, so no loop device or node is needed.
    return std::make_unique<Mount>(std::vector<std::string>{program, "-o", "rw+", image, mountPoint},
                                   mountPoint);
}

std::unique_ptr<Mount> Mount::Memory(const std::string& type, const std::string& mountPoint,
                                     const std::string& options) {
    if (geteuid() != 0) return std::unique_ptr<Mount>(new Mount("needs root"));
    // Options "size=1m" become "mode=0755,size=1m".
    const std::string all = options.empty() ? "mode=0755" : "mode=0755," + options;
    if (mount("none", mountPoint.c_str(), type.c_str(), MS_NOSUID | MS_NODEV, all.c_str()) != 0)
        return std::unique_ptr<Mount>(new Mount(type + " cannot be mounted here: " + std::strerror(errno)));
    // An empty reason is what mounted() takes for success. mountPoint_ must be set as well, or the
    // destructor would leave the file system in place.
    auto mounted = std::unique_ptr<Mount>(new Mount(std::string()));
    mounted->mountPoint_ = mountPoint;
    return mounted;
}

}  // namespace veltrano::test
