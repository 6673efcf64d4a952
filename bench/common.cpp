/*
 * Builds what the rows work on, runs the programs they time and turns the totals into counters.
 * The buffers, the scratch files and the mask of starting cores are each made on first use and
 * then shared, so the first caller pays for them. The scratch files hang off one global pointer
 * and go when it is deleted. Pinning works from the cached starting mask, which has to be read
 * before anything narrows the process's affinity. A failure while preparing files or keys aborts
 * the run, whereas a program that fails marks its own row as an error.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sstream>

#include "bench.h"

extern char** environ;

namespace bench {

// A xorshift generator that keeps the low byte of each state, so the same size and seed give the
// same bytes in every run. Seed 1 becomes 0x2001 after the first shift, stays so after the second,
// and becomes 0x42021 after the third: the first byte is 0x21. The seed must not be zero, which
// would stay zero and fill the buffer with zeros.
std::vector<std::uint8_t> Pattern(std::size_t size, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        b = static_cast<std::uint8_t>(seed);
    }
    return bytes;
}

Buffers& Shared() {
    static Buffers buffers;
    return buffers;
}

void SetBytes(benchmark::State& state, std::size_t bytesPerIteration) {
    // Call this after the timing loop: iterations() counts those already done.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(bytesPerIteration));
}

void SetCpuPerGiB(benchmark::State& state, double cpuSeconds, std::size_t bytesPerIteration) {
    const double gib = static_cast<double>(state.iterations()) *
                       static_cast<double>(bytesPerIteration) /
                       static_cast<double>(std::size_t{1} << 30);
    // 1024 iterations of 1 MiB make 1 GiB, so 0.5 CPU seconds reads as 0.5. A row that got through
    // no bytes has no counter, rather than a division by zero.
    if (gib > 0) state.counters["cpu_s_per_GiB"] = cpuSeconds / gib;
}

double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A view that owns nothing: v must outlive it, and size must not exceed v.size(), which is not
// checked here.
std::span<const std::byte> Span(const std::vector<std::uint8_t>& v, std::size_t size) {
    return std::as_bytes(std::span(v.data(), size));
}

EngineStream::EngineStream(const std::vector<std::uint8_t>& key) {
    if (veltrano::InitKeyStream(ks, key.data(), static_cast<std::int32_t>(key.size())) !=
        veltrano::kInitOk)
        std::abort();
}
EngineStream::~EngineStream() { veltrano::ClearKeyStream(ks); }

namespace {

// The variable counts MiB and the result is bytes: 256 gives 268435456. Text that does not start
// with a number reads as 0.
std::size_t MiBFromEnvironment(const char* name, std::size_t fallback) {
    const char* mib = std::getenv(name);
    return (mib != nullptr ? std::strtoul(mib, nullptr, 10) : fallback) << 20;
}

// A plain pointer rather than a static object, so that DeleteFiles decides when the directory goes
// and FilesIfMade can look without creating it.
FileSetup* g_files = nullptr;

}  // namespace

FileSetup::FileSetup() {
    bytes = MiBFromEnvironment("VELTRANO_BENCH_FILE_MIB", 256);
    largeBytes = MiBFromEnvironment("VELTRANO_BENCH_LARGE_MIB", 1024);
    base = "/dev/shm";
    // The directory named in the environment wins unconditionally; next comes /dev/shm if
    // writable, then TMPDIR, then /tmp.
    if (const char* d = std::getenv("VELTRANO_BENCH_DIR")) {
        base = d;
    } else if (access(base.c_str(), W_OK) != 0) {
        const char* tmp = std::getenv("TMPDIR");
        base = tmp != nullptr ? tmp : "/tmp";
    }
    std::string pattern = base + "/veltrano-bench-XXXXXX";
    // mkdtemp replaces the X's in place, so the string holds the real name afterwards.
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    input = dir + "/input";
    output = dir + "/output";
    keyFile = dir + "/key";
    data = Pattern(bytes, 5);
    out.assign(bytes, 0);
    Write(input, data.data(), data.size());
    Write(keyFile, Shared().key16.data(), 16);
    // Its owner's alone, as keys should be: the command warns of any other.
    if (chmod(keyFile.c_str(), 0600) != 0) std::abort();
}

FileSetup::~FileSetup() {
    // Rows leave outputs beside their inputs; all of it goes.
    std::error_code error;
    // The overload with an error code reports failure without throwing, which a destructor must
    // not do.
    std::filesystem::remove_all(dir, error);
}

// A new count may move the vectors inside parts_, so don't hold a returned reference across a call
// with another count.
const std::vector<std::string>& FileSetup::Parts(int count) {
    for (const auto& p : parts_)
        if (static_cast<int>(p.size()) == count) return p;
    const std::string partDir = dir + "/parts" + std::to_string(count);
    mkdir(partDir.c_str(), 0700);
    std::vector<std::string> paths;
    // The division drops the remainder: 268435456 bytes in 9 parts give 29826161 each and leave 7
    // out. Byte counts must therefore come from part times count, not from the whole input.
    const std::size_t part = bytes / static_cast<std::size_t>(count);
    for (int i = 0; i < count; ++i) {
        paths.push_back(partDir + "/part" + std::to_string(i));
        Write(paths.back(), data.data() + static_cast<std::size_t>(i) * part, part);
    }
    parts_.push_back(std::move(paths));
    return parts_.back();
}

namespace {

// A file of `bytes` bytes, `chunk` over and over: large files without
// holding them in memory.
void WriteRepeated(const std::string& path, std::size_t bytes,
                   const std::vector<std::uint8_t>& chunk) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    // The last write is cut to what is left. The chunk must not be empty unless bytes is 0, or
    // left would never shrink.
    for (std::size_t left = bytes; left > 0;) {
        const std::size_t n = std::min(left, chunk.size());
        if (std::fwrite(chunk.data(), 1, n, f) != n) std::abort();
        left -= n;
    }
    // Buffered data may reach the file system only here, so a full disk can first show up at the
    // close.
    if (std::fclose(f) != 0) std::abort();
}

}  // namespace

const std::string& FileSetup::Large() {
    // The path doubles as the mark that the file has been written.
    if (large_.empty()) {
        large_ = dir + "/large";
        WriteRepeated(large_, largeBytes, Pattern(std::size_t{1} << 20, 6));
    }
    return large_;
}

std::vector<std::string> FileSet::Paths(const std::string& in) const {
    std::vector<std::string> paths;
    paths.reserve(names.size());
    for (const std::string& name : names) paths.push_back(in + "/" + name);
    return paths;
}

FileSet FileSetup::WriteSet(const std::string& name, std::size_t count, std::size_t each) const {
    FileSet set{dir + "/" + name, {}, each};
    if (mkdir(set.dir.c_str(), 0700) != 0) std::abort();
    const std::vector<std::uint8_t> chunk =
        Pattern(std::min<std::size_t>(each, std::size_t{1} << 20), 7);
    char text[24];
    for (std::size_t i = 0; i < count; ++i) {
        // Padded to five digits: f00000, f00001. The buffer has room for the letter, the 20 digits
        // of the largest 64-bit count and the terminator.
        std::snprintf(text, sizeof text, "f%05zu", i);
        set.names.push_back(text);
        WriteRepeated(set.dir + "/" + text, each, chunk);
    }
    return set;
}

const FileSet& FileSetup::Small() {
    if (small_.names.empty()) {
        const char* count = std::getenv("VELTRANO_BENCH_SMALL_FILES");
        small_ = WriteSet("small", count != nullptr ? std::strtoul(count, nullptr, 10) : 20000,
                          kSmallFileBytes);
    }
    return small_;
}

const FileSet& FileSetup::Wide() {
    if (wide_.names.empty())
        wide_ = WriteSet("wide", kWideFiles, MiBFromEnvironment("VELTRANO_BENCH_WIDE_MIB", 64));
    return wide_;
}

// Each part starts with a separator so that it can follow other text, as in "; 20000 files of 4
// KiB". Sets no row asked for are left out.
std::string FileSetup::SetsMade() const {
    std::string made;
    if (!small_.names.empty())
        made += "; " + std::to_string(small_.names.size()) + " files of " +
                std::to_string(small_.each >> 10) + " KiB";
    if (!wide_.names.empty())
        made += "; " + std::to_string(wide_.names.size()) + " files of " +
                std::to_string(wide_.each >> 20) + " MiB";
    return made;
}

void FileSetup::Write(const std::string& path, const std::uint8_t* bytes, std::size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(bytes, 1, size, f) != size || std::fclose(f) != 0)
        std::abort();
}

FileSetup& Files() {
    if (g_files == nullptr) g_files = new FileSetup;
    return *g_files;
}
FileSetup* FilesIfMade() { return g_files; }
void DeleteFiles() {
    delete g_files;
    // Cleared so that a second call does nothing; references taken from Files() are dead from here
    // on.
    g_files = nullptr;
}

void Unlink(benchmark::State& state, const std::vector<std::string>& paths) {
    state.PauseTiming();
    // The result is ignored because before the first iteration there is usually no output to
    // remove.
    for (const auto& path : paths) unlink(path.c_str());
    state.ResumeTiming();
}

void FreshOutput(benchmark::State& state) { Unlink(state, {Files().output}); }

namespace {

// The cores the process was allowed when it started. Rows pin themselves to
// the last N of these, whatever the default pin left the process.
const cpu_set_t& StartingCores() {
    // Read once, at the first call. The pinning functions below all reach this through LastCores
    // or AllowedCores before they set a mask, so their own pins never shrink it.
    static const cpu_set_t set = [] {
        cpu_set_t s;
        // An empty set on failure makes AllowedCores answer 1 and LastCores refuse any positive
        // count.
        if (sched_getaffinity(0, sizeof s, &s) != 0) CPU_ZERO(&s);
        return s;
    }();
    return set;
}

// The last `count` starting cores, or false when there are fewer.
bool LastCores(int count, cpu_set_t& some) {
    CPU_ZERO(&some);
    int left = count;
    // Walks down from the highest number: with cores 0 to 7 allowed, a count of 2 takes 7 and 6,
    // and 4 adds 5 and 4.
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && left > 0; --cpu) {
        if (CPU_ISSET(cpu, &StartingCores())) {
            CPU_SET(cpu, &some);
            --left;
        }
    }
    return left == 0;
}

}  // namespace

int AllowedCores() {
    const int count = CPU_COUNT(&StartingCores());
    return count > 0 ? count : 1;
}

int PinToDefaultCores() {
    const int count = std::min(kDefaultCores, AllowedCores());
    cpu_set_t some;
    if (LastCores(count, some)) sched_setaffinity(0, sizeof some, &some);
    return count;
}

std::string CoreList(int count) {
    cpu_set_t some;
    if (!LastCores(count, some)) return "?";
    std::string list;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &some)) continue;
        // Stretches a run as far as it goes: cores 3 and 11 to 14 come out as "3,11-14".
        int last = cpu;
        while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &some)) ++last;
        if (!list.empty()) list += ',';
        list += std::to_string(cpu);
        if (last > cpu) {
            list += '-';
            list += std::to_string(last);
        }
        // The loop's own increment then steps past the run.
        cpu = last;
    }
    return list;
}

OnCores::OnCores(int count) {
    // Without the old mask there is nothing to restore, so the thread is left unpinned. Nested
    // objects must end in reverse order, as each restores the mask it found.
    if (sched_getaffinity(0, sizeof old_, &old_) != 0) return;
    cpu_set_t some;
    pinned_ = LastCores(count, some) && sched_setaffinity(0, sizeof some, &some) == 0;
}

OnCores::~OnCores() {
    if (pinned_) sched_setaffinity(0, sizeof old_, &old_);
}

std::string FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // An empty entry in PATH means the current directory.
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

bool RunProgram(const std::vector<std::string>& args, double& cpuSeconds, const Start& start) {
    // argv needs writable strings; its pointers lead into this copy, which must stay unchanged
    // until the spawn.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!start.stdinPath.empty())
        posix_spawn_file_actions_addopen(&actions, 0, start.stdinPath.c_str(), O_RDONLY, 0);
    if (start.quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Actions run in the order added, so a relative stdinPath is opened before the directory
    // changes.
    if (!start.workDir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, start.workDir.c_str());
    pid_t pid;
    int status = 0;
    rusage usage{};
    // wait4 gives the usage of this one child, where getrusage would sum all the children reaped
    // so far.
    const bool waited = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0 &&
                        wait4(pid, &status, 0, &usage) == pid;
    posix_spawn_file_actions_destroy(&actions);
    if (!waited) return false;
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    cpuSeconds += seconds(usage.ru_utime) + seconds(usage.ru_stime);
    // Death by a signal counts as failure too; the CPU time has been added either way.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void ProgramLoop(benchmark::State& state, const std::vector<std::string>& argv,
                 const std::vector<std::string>& outputs, std::size_t bytes, const Start& start) {
    double cpuSeconds = 0;
    for (auto _ : state) {
        Unlink(state, outputs);
        if (!RunProgram(argv, cpuSeconds, start)) {
            state.SkipWithError((argv[0] + " failed").c_str());
            // SkipWithError does not leave the loop by itself.
            break;
        }
    }
    SetBytes(state, bytes);
    SetCpuPerGiB(state, cpuSeconds, bytes);
}

std::string PeerKeyHex() {
    std::string hex;
    char digits[3];
    for (std::uint8_t b : Shared().key32) {
        // Two digits and the terminator fill the buffer; the padding keeps 10 as "0a", so 32 bytes
        // always give 64 digits.
        std::snprintf(digits, sizeof digits, "%02x", b);
        hex += digits;
    }
    return hex;
}

}  // namespace bench
