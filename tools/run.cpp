// The command's run: what it does with a plan, from making the -O
// directory to the progress line around the jobs.
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "descriptors.h"
#include "errors.h"
#include "hardening.h"
#include "plan.h"
#include "progress.h"
#ifdef _WIN32
#include "platform_win32.h"
#endif

namespace tool {
namespace {

using veltrano::Direction;

// Inputs of this size or more get a progress line on a terminal.
constexpr std::uint64_t kProgressThreshold = std::uint64_t{64} << 20;

#ifdef _WIN32
// Creates the directory and its missing parents, as mkdir -p does; each
// gets the access its parent passes on.
void MakeDirectories(const std::string& path) {
    const std::wstring full = LongPath(path);
    if (full.empty() || full.rfind(L"\\\\.\\", 0) == 0) Fail("create directory", path, ENOTDIR);
    // \\?\C:\ and \\?\UNC\server\share\ are there, not to be made.
    std::size_t start = 7;
    if (full.rfind(L"\\\\?\\UNC\\", 0) == 0) {
        start = full.find(L'\\', full.find(L'\\', 8) + 1);
        if (start == std::wstring::npos) return;
        ++start;
    }
    for (std::size_t end = full.find(L'\\', start);; end = full.find(L'\\', end + 1)) {
        const std::wstring prefix = full.substr(0, end);
        if (!::CreateDirectoryW(prefix.c_str(), nullptr)) {
            const DWORD error = ::GetLastError();
            if (error != ERROR_ALREADY_EXISTS) FailWindows("create directory", path, error);
            const DWORD attributes = ::GetFileAttributesW(prefix.c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
                Fail("create directory", path, ENOTDIR);
        }
        if (end == std::wstring::npos || end + 1 == full.size()) return;
    }
}
#else
// Creates the directory and its missing parents, as mkdir -p does, each
// readable by its owner only (before the umask): the outputs are secrets.
void MakeDirectories(const std::string& path) {
    for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string prefix = path.substr(0, end);
        if (::mkdir(prefix.c_str(), 0700) != 0) {
            const int error = errno;
            struct stat st {};
            if (error != EEXIST) Fail("create directory", path, error);
            if (::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                Fail("create directory", path, ENOTDIR);
        }
        if (end == std::string::npos) return;
    }
}
#endif

// Known sizes of the inputs, for the progress line; 0 when none is known.
std::uint64_t TotalSize(const std::vector<Job>& jobs) {
    std::uint64_t total = 0;
#ifdef _WIN32
    for (const auto& job : jobs) {
        LARGE_INTEGER size{};
        WIN32_FILE_ATTRIBUTE_DATA data{};
        const HANDLE in = HandleOf(0);
        if (job.standardInput) {
            if (::GetFileType(in) == FILE_TYPE_DISK && ::GetFileSizeEx(in, &size))
                total += static_cast<std::uint64_t>(size.QuadPart);
        } else if (::GetFileAttributesExW(LongPath(job.input).c_str(), GetFileExInfoStandard, &data) &&
                   !(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            total += (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
        }
    }
#else
    for (const auto& job : jobs) {
        struct stat st {};
        const int rc = job.standardInput ? ::fstat(STDIN_FILENO, &st) : ::stat(job.input.c_str(), &st);
        if (rc == 0 && S_ISREG(st.st_mode)) total += static_cast<std::uint64_t>(st.st_size);
    }
#endif
    return total;
}

// After a -r run: what the walks skipped, unless quiet, and the count of
// what failed, after each failure was told.
void ReportTrees(const Planned& planned, std::size_t failed, const Options& o) {
    if (!o.quiet)
        for (const auto& line : SkipReport(planned.skipped, o.verbose, o.suffix)) Say(line);
    if (failed == 0) return;
    const auto directories = static_cast<std::size_t>(std::count_if(
        planned.jobs.begin(), planned.jobs.end(), [](const Job& job) { return job.failure && job.directory; }));
    Say(FailedCount(failed - directories, planned.jobs.size() - directories, directories));
}

}  // namespace

int Run(const Options& o, Direction direction) {
    const bool encrypting = direction == Direction::encrypt;
    const Planned planned = Plan(o, direction);
    const std::vector<Job>& jobs = planned.jobs;
    // Said before the key is asked for, not after it was typed twice.
    if (encrypting && !jobs.empty() && NamesStandardStream(jobs[0].output, STDOUT_FILENO) &&
        IsTerminal(STDOUT_FILENO))
        RefuseTerminal();
    const auto key = KeyFor(o, jobs, direction);
    KeepInMemory(key->data(), key->size);
    // Once, before any job: a directory that cannot be made is one error,
    // not one for every input. A tree's folders are made as -O's is, so an
    // empty one comes back too.
    if (!o.outputDir.empty()) MakeDirectories(o.outputDir);
    for (const auto& directory : planned.directories) MakeDirectories(directory);

    Progress progress;
    std::optional<ProgressLine> line;
    // The inputs' sizes only where a line may be drawn: a look at each
    // input that a quiet run does not need.
    if (!o.quiet && (o.progress || IsTerminal(STDERR_FILENO))) {
        const std::uint64_t total = TotalSize(jobs);
        if (o.progress || total >= kProgressThreshold) line.emplace(progress, total);
    }

    const std::size_t failed = RunJobs(jobs, key->bytes(),
                                       {.direction = direction,
                                        .output = {.force = o.force, .refuseTerminal = encrypting, .sync = !o.noSync},
                                        .threads = o.jobs,
                                        .outputDir = o.outputDir,
                                        .pairing = !o.onePerThread},
                                       progress);
    line.reset();
    if (o.recursive) ReportTrees(planned, failed, o);
    return failed == 0 ? 0 : kExitFailure;
}

}  // namespace tool
