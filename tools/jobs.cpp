// The jobs from one regular file into another, when there are more of them
// than workers, go to veltrano's batch helpers, which pair them on the
// workers; the rest, and files that each have a worker to themselves, go
// through the command's own pipeline, one file a worker. Failures are told in the order of the
// inputs, whichever way each job went.
#include "jobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "cleanup.h"
#include "descriptors.h"
#include "errors.h"

namespace tool {
namespace {

// The job's input and output as messages name them.
std::string InputName(const Job& job) { return job.input == "-" ? "standard input" : job.input; }
std::string OutputName(const Job& job) {
    return NamesStandardStream(job.output, STDOUT_FILENO) ? kStandardOutput : job.output;
}

// A job with its input and output open and its stream at the first byte.
struct OpenJob {
    OpenJob(int fd, bool owned, std::string name) : in(fd, owned), inName(std::move(name)) {}
    Fd in;
    std::string inName;
    std::unique_ptr<Output> out;
    std::optional<veltrano::Stream> stream;
};

std::unique_ptr<OpenJob> Open(const Job& job, const JobsOptions& options) {
    const bool fromStdin = job.input == "-";
    const std::string inName = InputName(job);
    if (fromStdin) RequireStandardStream(STDIN_FILENO, inName);
    const int in = fromStdin ? STDIN_FILENO : ::open(job.input.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) Fail("open", job.input, errno);
    auto opened = std::make_unique<OpenJob>(in, !fromStdin, inName);
    struct stat st {};
    if (::fstat(in, &st) != 0) Fail("open", inName, errno);
    if (S_ISDIR(st.st_mode)) Fail("open", inName, EISDIR);
    if (S_ISREG(st.st_mode)) ::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);

    opened->out = Output::Open(job.output, in, options.output);
    opened->stream.emplace(options.key);
    return opened;
}

// Whether the job is what the batch helpers take: a file (or a name that is
// none, or a directory, which they refuse alike) into a new or a regular
// file. Output::Open makes the same choice of what is written in place.
bool FileToFile(const Job& job) {
    if (job.input == "-" || NamesStandardStream(job.output, STDOUT_FILENO)) return false;
    struct stat st {};
    if (::stat(job.input.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return false;
    return ::stat(job.output.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
}

class JobRunner {
public:
    JobRunner(const std::vector<Job>& jobs, const JobsOptions& options, Progress& progress)
        : jobs_(jobs), options_(options), progress_(progress), outcomes_(jobs.size()) {}

    bool Run() {
        const unsigned workers = std::max(1u, options_.workers);
        for (std::size_t i = 0; i < jobs_.size(); ++i)
            (!options_.onePerWorker && FileToFile(jobs_[i]) ? files_ : own_).push_back(i);
        // With no more files than workers, each file has a worker to itself,
        // and its own pipeline, which overlaps reading and writing with the
        // transform, is faster than the helpers' one thread a file.
        if (files_.size() <= workers) {
            own_.insert(own_.end(), files_.begin(), files_.end());
            std::sort(own_.begin(), own_.end());
            files_.clear();
        }
        const std::size_t ownWorkers = std::min<std::size_t>(workers, own_.size());
        // Each worker takes the next job when it is free, so fewer threads
        // than asked for still do every job. This thread is one of them when
        // there are no files for the helpers, and otherwise calls those.
        std::vector<std::thread> threads;
        for (std::size_t w = files_.empty() ? 1 : 0; w < ownWorkers; ++w) {
            try {
                threads.emplace_back([this] { WorkOneByOne(); });
            } catch (const std::system_error&) {
                break;  // no more threads to be had
            }
        }
        if (!files_.empty()) RunFiles(workers);
        if ((files_.empty() || threads.empty()) && !own_.empty()) WorkOneByOne();
        for (auto& t : threads) t.join();
        return !failed_;
    }

private:
    // What one job came to; not done while it runs.
    struct Outcome {
        bool done = false;
        std::optional<Error> error;
    };

    // The job is over. Failures are told in the order of the inputs, each
    // as soon as every job before it is over too, so that a rerun tells
    // them alike however the threads ran.
    void Over(std::size_t index, std::optional<Error> error) {
        if (error) failed_ = true;
        std::lock_guard lock(reportMutex_);
        outcomes_[index] = {true, std::move(error)};
        for (; told_ < outcomes_.size() && outcomes_[told_].done; ++told_)
            if (outcomes_[told_].error) Say(outcomes_[told_].error->what());
    }

    // The jobs of files_ before `end` that the helpers have not failed are
    // done: the helpers tell each failure once all before it are over.
    void FilesOverUpTo(std::size_t end) {
        for (; filesTold_ < end; ++filesTold_) Over(files_[filesTold_], std::nullopt);
    }

    void RunFiles(unsigned workers) {
        std::vector<veltrano::FilePair> pairs;
        pairs.reserve(files_.size());
        for (std::size_t i : files_) pairs.emplace_back(jobs_[i].input, jobs_[i].output);
        const veltrano::FileOptions fileOptions{.overwrite = options_.output.force,
                                                .sync = options_.output.sync};
        const auto failed = [&](const veltrano::FileFailure& f) {
            FilesOverUpTo(f.index);
            const Job& job = jobs_[files_[f.index]];
            Over(files_[f.index], FromFileError(job.input, job.output, f.error));
            filesTold_ = f.index + 1;
        };
        const veltrano::BatchOptions batch{.threads = workers,
                                           .observer = &TemporaryCleanup(),
                                           .progress = &progress_.done,
                                           .failed = failed};
        try {
            veltrano::transform_files(pairs, options_.key, options_.direction, fileOptions, batch);
        } catch (const veltrano::FilesError&) {
            // Each failure was told as it came.
        } catch (const std::bad_alloc&) {
            // The key's tables, or the telling of a failure: what is not told
            // yet ran out of memory, as each job here would.
            for (; filesTold_ < files_.size(); ++filesTold_)
                Over(files_[filesTold_], Error(kExitFailure, "out of memory"));
        }
        FilesOverUpTo(files_.size());
    }

    // The rest of the job's file through the library's pump, then its name.
    void Finish(std::size_t index) {
        std::optional<Error> error;
        const Job& job = jobs_[index];
        try {
            const auto open = Open(job, options_);
            veltrano::transform_stream(open->in.get(), open->out->fd(), *open->stream, options_.direction,
                                       {.input = InputName(job),
                                        .output = OutputName(job),
                                        .progress = &progress_.done,
                                        .observer = &TemporaryCleanup()});
            open->out->Commit();
        } catch (const Error& e) {
            error = e;
        } catch (const veltrano::FileError& e) {
            error = FromFileError(InputName(job), OutputName(job), e);
        } catch (const std::bad_alloc&) {
            error = Error(kExitFailure, "out of memory");
        }
        Over(index, std::move(error));
    }

    void WorkOneByOne() {
        for (std::size_t i; (i = nextOwn_++) < own_.size();) Finish(own_[i]);
    }

    const std::vector<Job>& jobs_;
    const JobsOptions& options_;
    Progress& progress_;
    std::vector<std::size_t> files_;  // the jobs for the batch helpers, in order
    std::vector<std::size_t> own_;    // the others, in order
    std::atomic<std::size_t> nextOwn_{0};
    std::size_t filesTold_ = 0;  // files_ before it are over; the helpers' callback runs one at a time
    std::atomic<bool> failed_{false};
    std::mutex reportMutex_;
    std::vector<Outcome> outcomes_;  // under reportMutex_
    std::size_t told_ = 0;           // the jobs before this one are told
};

}  // namespace

bool RunJobs(const std::vector<Job>& jobs, const JobsOptions& options, Progress& progress) {
    return JobRunner(jobs, options, progress).Run();
}

}  // namespace tool
