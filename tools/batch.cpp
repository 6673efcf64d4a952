// With no more files than workers, each worker takes one file at a time
// and its pipeline overlaps reading, transforming and writing. With more,
// each worker takes two and moves them on together: a lone stream's
// transform is one chain of dependent steps, and a second stream's steps
// fill the time between them.
#include "batch.h"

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

#include "descriptors.h"
#include "errors.h"
#include "pipeline.h"

namespace tool {
namespace {

// A job with its input and output open and its stream at the first byte.
struct OpenJob {
    OpenJob(std::size_t i, int fd, bool owned, std::string name)
        : index(i), in(fd, owned), inName(std::move(name)) {}
    std::size_t index;  // its place among the inputs
    Fd in;
    std::string inName;
    std::unique_ptr<Output> out;
    std::optional<veltrano::Stream> stream;
    // Neither end may keep the thread waiting on a reader or a writer, so
    // it can share a thread with another file.
    bool pairable = false;
};

std::unique_ptr<OpenJob> Open(std::size_t index, const Job& job, const BatchOptions& options) {
    const bool fromStdin = job.input == "-";
    const std::string inName = fromStdin ? "standard input" : job.input;
    if (fromStdin) RequireStandardStream(STDIN_FILENO, inName);
    const int in = fromStdin ? STDIN_FILENO : ::open(job.input.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) Fail("open", job.input, errno);
    auto opened = std::make_unique<OpenJob>(index, in, !fromStdin, inName);
    struct stat st {};
    if (::fstat(in, &st) != 0) Fail("open", inName, errno);
    if (S_ISDIR(st.st_mode)) Fail("open", inName, EISDIR);
    if (S_ISREG(st.st_mode)) ::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);

    opened->out = Output::Open(job.output, in, options.output);
    opened->stream.emplace(options.key);
    opened->pairable = S_ISREG(st.st_mode) && !opened->out->inPlace();
    return opened;
}

class Batch {
public:
    Batch(const std::vector<Job>& jobs, const BatchOptions& options, Progress& progress)
        : jobs_(jobs), options_(options), progress_(progress), outcomes_(jobs.size()) {}

    bool Run() {
        unsigned workers = static_cast<unsigned>(std::min<std::size_t>(options_.workers, jobs_.size()));
        workers = std::max(workers, 1u);
        const bool pairs = !options_.onePerWorker && jobs_.size() > workers;
        const auto work = [this, pairs] { pairs ? WorkInPairs() : WorkOneByOne(); };
        // Each worker takes the next job when it is free, so fewer threads
        // than asked for still do every job; this thread is one of them.
        std::vector<std::thread> threads;
        for (unsigned w = 1; w < workers; ++w) {
            try {
                threads.emplace_back(work);
            } catch (const std::system_error&) {
                break;  // no more threads to be had
            }
        }
        work();
        for (auto& t : threads) t.join();
        return !failed_;
    }

private:
    // What one job came to; not done while it runs.
    struct Outcome {
        bool done = false;
        std::optional<Error> error;
    };

    // Runs step; the error that ended it, if any.
    template <typename Step>
    std::optional<Error> Attempt(Step step) {
        try {
            step();
            return std::nullopt;
        } catch (const Error& e) {
            return e;
        } catch (const std::bad_alloc&) {
            return Error(kExitFailure, "out of memory");
        }
    }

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

    // The next job opened, with its place; null when it failed to open (and
    // is over) or when there are no more (and `none` is set).
    std::unique_ptr<OpenJob> OpenNext(bool& none) {
        const std::size_t i = next_++;
        none = i >= jobs_.size();
        if (none) return nullptr;
        std::unique_ptr<OpenJob> job;
        if (auto error = Attempt([&] { job = Open(i, jobs_[i], options_); })) {
            Over(i, std::move(error));
            return nullptr;
        }
        return job;
    }

    // The rest of the job's file through its own pipeline, then its name.
    void Finish(OpenJob& job) {
        Over(job.index, Attempt([&] {
                 Pump(job.in.get(), job.inName, job.out->fd(), job.out->name(), *job.stream,
                      options_.encrypting, progress_);
                 job.out->Commit();
             }));
    }

    void WorkOneByOne() {
        for (bool none = false; !none;)
            if (auto job = OpenNext(none)) Finish(*job);
    }

    // The next job that can share a thread; any other on the way is done
    // here and now, by itself. Null once there are no more.
    std::unique_ptr<OpenJob> NextPairable() {
        for (bool none = false; !none;) {
            auto job = OpenNext(none);
            if (!job) continue;
            if (job->pairable) return job;
            Finish(*job);
        }
        return nullptr;
    }

    // The jobs two at a time: when one ends or fails, the next one joins the
    // other; the last one left goes through its own pipeline.
    void WorkInPairs() {
        std::unique_ptr<OpenJob> held = NextPairable();
        while (held) {
            std::unique_ptr<OpenJob> partner = NextPairable();
            if (!partner) {
                Finish(*held);
                return;
            }
            std::unique_ptr<OpenJob>* const jobs[2] = {&held, &partner};
            const auto leg = [](OpenJob& job) {
                return Leg{.in = job.in.get(),
                           .inName = job.inName,
                           .out = job.out->fd(),
                           .outName = job.out->name(),
                           .stream = *job.stream};
            };
            Leg first = leg(*held), second = leg(*partner);
            Leg* const legs[2] = {&first, &second};
            // Only running out of memory stops both: neither is then kept.
            if (auto error = Attempt([&] { PumpPair(first, second, options_.encrypting, progress_); })) {
                const std::size_t a = held->index, b = partner->index;
                held.reset();
                partner.reset();
                Over(a, *error);
                Over(b, std::move(error));
                held = NextPairable();
                continue;
            }
            std::unique_ptr<OpenJob> survivor;
            for (int i = 0; i < 2; ++i) {
                std::unique_ptr<OpenJob>& job = *jobs[i];
                const std::size_t index = job->index;
                if (legs[i]->error) {
                    job.reset();  // destroyed uncommitted: nothing of it stays
                    Over(index, legs[i]->error);
                } else if (legs[i]->ended) {
                    auto error = Attempt([&] { job->out->Commit(); });
                    job.reset();
                    Over(index, std::move(error));
                } else {
                    survivor = std::move(job);
                }
            }
            held = std::move(survivor);
            if (!held) held = NextPairable();
        }
    }

    const std::vector<Job>& jobs_;
    const BatchOptions& options_;
    Progress& progress_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> failed_{false};
    std::mutex reportMutex_;
    std::vector<Outcome> outcomes_;  // under reportMutex_
    std::size_t told_ = 0;           // the jobs before this one are told
};

}  // namespace

bool RunBatch(const std::vector<Job>& jobs, const BatchOptions& options, Progress& progress) {
    return Batch(jobs, options, progress).Run();
}

}  // namespace tool
