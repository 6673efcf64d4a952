// The pipeline: a reader thread and a writer thread around the key stream,
// on a ring of large buffers, so reading, transforming and writing overlap.
// The key stream is inherently serial; this keeps it busy all the time.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "tool.h"

namespace tool {
namespace {

// Large enough that the system calls cost little against the transform,
// small enough that a few stay near the cache.
constexpr std::size_t kBufferBytes = std::size_t{1} << 20;
constexpr std::size_t kBufferCount = 8;

class Ring {
public:
    enum class State { kFree, kRead, kTransformed };
    struct Slot {
        std::size_t size = 0;
        std::size_t filled = 0;  // the most this buffer ever held
        bool last = false;
        State state = State::kFree;
    };

    // Not zeroed: pages that a short input never reaches are never touched.
    Ring() : memory_(new std::byte[kBufferBytes * kBufferCount]), slots_(kBufferCount) {
        if (wake_ < 0) throw Error(kExitFailure, std::string("cannot start: ") + std::strerror(errno));
    }
    // The buffers held plaintext: every byte that was filled is wiped.
    ~Ring() {
        for (std::size_t i = 0; i < kBufferCount; ++i)
            veltrano::secure_wipe({Data(i), slots_[i].filled});
        ::close(wake_);
    }
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;

    // Readable once the run failed: a read that waits on a quiet pipe ends.
    int wake() const { return wake_; }

    std::byte* Data(std::size_t i) const { return memory_.get() + (i % kBufferCount) * kBufferBytes; }
    Slot& At(std::size_t i) { return slots_[i % kBufferCount]; }

    // Waits until slot i is in the given state; false once the run failed.
    bool WaitFor(std::size_t i, State state) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return failed_ || At(i).state == state; });
        return !failed_;
    }
    void Set(std::size_t i, State state) {
        {
            std::lock_guard lock(mutex_);
            At(i).state = state;
        }
        changed_.notify_all();
    }
    // The first failure wins; every stage then stops.
    void Fail(const Error& error) {
        {
            std::lock_guard lock(mutex_);
            if (!failed_) error_ = error;
            failed_ = true;
        }
        changed_.notify_all();
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
    }
    const std::optional<Error>& error() const { return error_; }

private:
    std::unique_ptr<std::byte[]> memory_;
    std::vector<Slot> slots_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool failed_ = false;
    std::optional<Error> error_;
    int wake_ = ::eventfd(0, EFD_CLOEXEC);
};

// Fills the buffer unless the input ends first; pipes give short reads.
// Returns nothing once the run has failed elsewhere.
// filled keeps the most bytes the buffer has held, for the wipe.
std::optional<std::size_t> ReadFull(int fd, std::byte* data, std::size_t size,
                                    const std::string& name, int wake, std::size_t& filled) {
    std::size_t got = 0;
    while (got < size) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            Fail("read", name, errno);
        }
        if (fds[1].revents != 0) return std::nullopt;
        const ssize_t n = ::read(fd, data + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) Fail("read", name, errno);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
        filled = std::max(filled, got);
    }
    return got;
}

void WriteFull(int fd, const std::byte* data, std::size_t size, const std::string& name) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (name == "standard output")
                throw Error(kExitFailure,
                            std::string("cannot write to standard output: ") + std::strerror(errno));
            Fail("write", name, errno);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace

void Pump(int inFd, const std::string& inName, int outFd, const std::string& outName,
          veltrano::Stream& stream, bool encrypting, Progress& progress) {
    Ring ring;
    using State = Ring::State;

    std::thread reader([&] {
        try {
            for (std::size_t i = 0;; ++i) {
                if (!ring.WaitFor(i, State::kFree)) return;
                auto& slot = ring.At(i);
                const auto got =
                    ReadFull(inFd, ring.Data(i), kBufferBytes, inName, ring.wake(), slot.filled);
                if (!got) return;
                const std::size_t n = *got;
                slot.size = n;
                slot.last = n < kBufferBytes;
                ring.Set(i, State::kRead);
                if (slot.last) return;
            }
        } catch (const Error& e) {
            ring.Fail(e);
        } catch (const std::exception& e) {
            ring.Fail(Error(kExitFailure, e.what()));
        }
    });
    std::thread writer([&] {
        try {
            for (std::size_t i = 0;; ++i) {
                if (!ring.WaitFor(i, State::kTransformed)) return;
                const auto slot = ring.At(i);
                WriteFull(outFd, ring.Data(i), slot.size, outName);
                progress.done += slot.size;
                ring.Set(i, State::kFree);
                if (slot.last) return;
            }
        } catch (const Error& e) {
            ring.Fail(e);
        } catch (const std::exception& e) {
            ring.Fail(Error(kExitFailure, e.what()));
        }
    });

    for (std::size_t i = 0;; ++i) {
        if (!ring.WaitFor(i, State::kRead)) break;
        const auto slot = ring.At(i);
        const std::span<std::byte> data(ring.Data(i), slot.size);
        if (encrypting)
            stream.encrypt(data);
        else
            stream.decrypt(data);
        ring.Set(i, State::kTransformed);
        if (slot.last) break;
    }
    reader.join();
    writer.join();
    if (ring.error()) throw *ring.error();
}

// Progress --------------------------------------------------------------

namespace {

std::string Amount(double bytes) {
    char text[32];
    if (bytes >= 1024.0 * 1024 * 1024)
        std::snprintf(text, sizeof text, "%.2f GiB", bytes / (1024.0 * 1024 * 1024));
    else
        std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024));
    return text;
}

std::string Clock(double seconds) {
    const auto s = static_cast<long>(seconds + 0.5);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

}  // namespace

std::string FormatProgress(std::uint64_t done, std::uint64_t total, double seconds) {
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    const std::string speed = Amount(rate) + "/s";
    if (total == 0) return Amount(static_cast<double>(done)) + "  " + speed;
    const double fraction = done >= total ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
    constexpr int kWidth = 24;
    const int filled = static_cast<int>(fraction * kWidth);
    std::string bar(kWidth + 2, '.');
    bar.front() = '[';
    bar.back() = ']';
    bar.replace(1, static_cast<std::size_t>(filled), static_cast<std::size_t>(filled), '#');
    char percent[8];
    std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100));
    std::string eta = "--:--";
    if (rate > 0) eta = Clock(static_cast<double>(total - std::min(done, total)) / rate);
    return bar + " " + percent + "  " + Amount(static_cast<double>(done)) + " of " +
           Amount(static_cast<double>(total)) + "  " + speed + "  ETA " + eta;
}

struct ProgressLine::Impl {
    Impl(Progress& p, std::uint64_t t) : progress(p), total(t) {}
    Progress& progress;
    std::uint64_t total;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::mutex mutex;
    std::condition_variable stop;
    bool stopping = false;
    std::thread thread;

    void Draw() {
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        std::string line = "\r";
        line += FormatProgress(progress.done, total, elapsed.count());
        line += "\x1b[K";
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
    }

    void Run() {
        std::unique_lock lock(mutex);
        while (!stop.wait_for(lock, std::chrono::milliseconds(250), [&] { return stopping; })) Draw();
        Draw();
        std::fputs("\n", stderr);
    }
};

ProgressLine::ProgressLine(Progress& progress, std::uint64_t total)
    : impl_(new Impl{progress, total}) {
    impl_->thread = std::thread([this] { impl_->Run(); });
}

ProgressLine::~ProgressLine() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->stop.notify_all();
    impl_->thread.join();
}

}  // namespace tool
