// The pipeline: a reader thread and a writer thread around the key stream,
// on a small ring of buffers, so reading, transforming and writing overlap.
// The key stream is inherently serial; this keeps it busy all the time. With
// one core to run on, the three would only take turns: then one thread does
// all three in order.
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <vector>

#include "tool.h"

namespace tool {
namespace {

// 2 MiB in all: within the shared cache, so the transform reads what the
// reader just copied from there, not from memory. Measured on a 256 MiB
// file, four buffers were too shallow to keep the transform fed (some 10%
// slower); 64 KiB to 1 MiB buffers ran alike.
constexpr std::size_t kBufferBytes = std::size_t{256} << 10;
constexpr std::size_t kBufferCount = 8;
// A reader or writer that had to sleep waits for half the ring, so it is
// woken about once every four buffers instead of once for each.
constexpr std::uint64_t kBatch = kBufferCount / 2;

class Ring {
public:
    // The three counts of buffers that went through each stage.
    enum Stage { kRead, kTransformed, kWritten, kStages };
    struct Slot {
        std::size_t size = 0;
        std::size_t filled = 0;  // the most this buffer ever held
        bool last = false;
    };

    // Not zeroed: pages that a short input never reaches are never touched.
    Ring() : memory_(new std::byte[kBufferBytes * kBufferCount]) {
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

    std::byte* Data(std::uint64_t i) const { return memory_.get() + (i % kBufferCount) * kBufferBytes; }
    Slot& At(std::uint64_t i) { return slots_[i % kBufferCount]; }

    // Waits until `need` buffers have passed the stage; when that means
    // sleeping, until `want` have, or the stage has ended. False once the
    // run failed.
    bool Await(Stage stage, std::uint64_t need, std::uint64_t want) {
        std::unique_lock lock(mutex_);
        if (count_[stage] >= need || failed_) return !failed_;
        wanted_[stage] = want;
        woken_[stage].wait(lock, [&] { return failed_ || ended_[stage] || count_[stage] >= want; });
        wanted_[stage] = 0;
        return !failed_;
    }
    // One more buffer passed the stage; the last one ends it.
    void Advance(Stage stage, bool last) {
        bool wake;
        {
            std::lock_guard lock(mutex_);
            ++count_[stage];
            ended_[stage] = last;
            wake = wanted_[stage] != 0 && (last || count_[stage] >= wanted_[stage]);
        }
        if (wake) woken_[stage].notify_one();
    }
    // The first failure wins; every stage then stops.
    void Fail(const Error& error) {
        {
            std::lock_guard lock(mutex_);
            if (!failed_) error_ = error;
            failed_ = true;
        }
        for (auto& woken : woken_) woken.notify_all();
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
    }
    const std::optional<Error>& error() const { return error_; }

private:
    std::unique_ptr<std::byte[]> memory_;
    Slot slots_[kBufferCount];
    std::mutex mutex_;
    std::condition_variable woken_[kStages];
    std::uint64_t count_[kStages] = {};
    std::uint64_t wanted_[kStages] = {};  // 0: nobody sleeps on the stage
    bool ended_[kStages] = {};
    bool failed_ = false;
    std::optional<Error> error_;
    int wake_ = ::eventfd(0, EFD_CLOEXEC);
};

// Fills the buffer unless the input ends first; pipes give short reads.
// With a wake descriptor (not -1), a read that would wait first polls it and
// returns nothing once it is readable: the run has failed elsewhere.
// filled keeps the most bytes the buffer has held, for the wipe.
std::optional<std::size_t> ReadFull(int fd, std::byte* data, std::size_t size,
                                    const std::string& name, int wake, std::size_t& filled) {
    std::size_t got = 0;
    while (got < size) {
        if (wake >= 0) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                Fail("read", name, errno);
            }
            if (fds[1].revents != 0) return std::nullopt;
        }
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

void Transform(veltrano::Stream& stream, bool encrypting, std::span<std::byte> data) {
    if (encrypting)
        stream.encrypt(data);
    else
        stream.decrypt(data);
}

// Read, transform, write, in one thread, through one buffer that stays in
// the cache between the three. Measured on one core: 64 KiB ran some 20%
// faster than 128 KiB and more, and no slower than 32 KiB.
constexpr std::size_t kSerialBytes = std::size_t{64} << 10;

void PumpSerially(int inFd, const std::string& inName, int outFd, const std::string& outName,
                  veltrano::Stream& stream, bool encrypting, Progress& progress) {
    SecretBuffer buffer(kSerialBytes);  // wiped whole on the way out
    std::size_t filled = 0;
    for (;;) {
        const std::size_t n = *ReadFull(inFd, buffer.data(), kSerialBytes, inName, -1, filled);
        Transform(stream, encrypting, {buffer.data(), n});
        WriteFull(outFd, buffer.data(), n, outName);
        progress.done += n;
        if (n < kSerialBytes) return;
    }
}

}  // namespace

unsigned UsableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

void Pump(int inFd, const std::string& inName, int outFd, const std::string& outName,
          veltrano::Stream& stream, bool encrypting, Progress& progress) {
    static const bool serial = UsableCores() == 1;
    if (serial) return PumpSerially(inFd, inName, outFd, outName, stream, encrypting, progress);

    Ring ring;
    using Stage = Ring::Stage;
    // A read from a regular file never waits for long: no poll before it.
    struct stat st {};
    const bool mayWait = ::fstat(inFd, &st) != 0 || !S_ISREG(st.st_mode);

    std::thread reader([&] {
        try {
            for (std::uint64_t i = 0;; ++i) {
                // Slot i is free once buffer i - kBufferCount was written.
                if (i >= kBufferCount &&
                    !ring.Await(Stage::kWritten, i - kBufferCount + 1, i - kBufferCount + kBatch))
                    return;
                auto& slot = ring.At(i);
                const auto got = ReadFull(inFd, ring.Data(i), kBufferBytes, inName,
                                          mayWait ? ring.wake() : -1, slot.filled);
                if (!got) return;
                slot.size = *got;
                slot.last = *got < kBufferBytes;
                ring.Advance(Stage::kRead, slot.last);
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
            for (std::uint64_t i = 0;; ++i) {
                if (!ring.Await(Stage::kTransformed, i + 1, i + kBatch)) return;
                const auto slot = ring.At(i);
                WriteFull(outFd, ring.Data(i), slot.size, outName);
                progress.done += slot.size;
                ring.Advance(Stage::kWritten, slot.last);
                if (slot.last) return;
            }
        } catch (const Error& e) {
            ring.Fail(e);
        } catch (const std::exception& e) {
            ring.Fail(Error(kExitFailure, e.what()));
        }
    });

    // The transform is the slowest stage: it is woken for every buffer.
    for (std::uint64_t i = 0;; ++i) {
        if (!ring.Await(Stage::kRead, i + 1, i + 1)) break;
        const auto slot = ring.At(i);
        Transform(stream, encrypting, {ring.Data(i), slot.size});
        ring.Advance(Stage::kTransformed, slot.last);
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

// Everything the command prints to stderr goes through this lock, so a
// message never lands in the middle of the progress line.
std::mutex g_stderrMutex;
bool g_lineShown = false;  // a progress line is on the screen, unfinished

volatile std::sig_atomic_t g_resized = 1;
extern "C" void OnResize(int) { g_resized = 1; }

// The width of the terminal on stderr; 80 when it is not one.
int TerminalWidth() {
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

void Put(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

std::string FormatProgress(std::uint64_t done, std::uint64_t total, double seconds, int width) {
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    // The fields in the order they are given up when the line is too wide.
    std::vector<std::string> fields;
    if (total == 0) {
        fields = {Amount(static_cast<double>(done)), Amount(rate) + "/s"};
    } else {
        const double fraction =
            done >= total ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
        char percent[8];
        std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100));
        std::string eta = "--:--";
        if (rate > 0) eta = Clock(static_cast<double>(total - std::min(done, total)) / rate);
        fields = {percent, Amount(static_cast<double>(done)) + " of " + Amount(static_cast<double>(total)),
                  Amount(rate) + "/s", "ETA " + eta};
    }
    // The last column is left free: some terminals wrap on writing it.
    const std::size_t room = static_cast<std::size_t>(std::max(width - 1, 1));
    const auto join = [](const std::vector<std::string>& parts, std::size_t count) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0) text.append("  ");
            text.append(parts[i]);
        }
        return text;
    };
    std::size_t count = fields.size();
    while (count > 1 && join(fields, count).size() > room) --count;
    std::string text = join(fields, count);
    if (text.size() > room) text.resize(room);
    // The bar takes what is left, within reason; too short a bar says nothing.
    constexpr std::size_t kMinBar = 10, kMaxBar = 50;
    if (total != 0 && count == fields.size() && text.size() + 3 + kMinBar <= room) {
        const std::size_t inner = std::min(kMaxBar, room - text.size() - 3);
        const double fraction =
            done >= total ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
        const auto filled = static_cast<std::size_t>(fraction * static_cast<double>(inner));
        std::string bar(inner + 3, ' ');
        bar.front() = '[';
        bar.replace(1, inner, std::string(filled, '#') + std::string(inner - filled, '.'));
        bar[inner + 1] = ']';
        text.insert(0, bar);
    }
    return text;
}

void Say(const std::string& message) {
    std::lock_guard lock(g_stderrMutex);
    std::string text;
    if (g_lineShown) text = "\r\x1b[K";  // no tail of the bar stays behind
    text += "veltrano: " + message + "\n";
    Put(text);
}

struct ProgressLine::Impl {
    Impl(Progress& p, std::uint64_t t) : progress(p), total(t) {}
    Progress& progress;
    std::uint64_t total;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::mutex mutex;
    std::condition_variable stop;
    bool stopping = false;
    int width = 80;
    std::thread thread;

    void Draw() {
        if (g_resized) {
            g_resized = 0;
            width = TerminalWidth();
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        std::lock_guard lock(g_stderrMutex);
        std::string line = "\r";
        line.append(FormatProgress(progress.done, total, elapsed.count(), width));
        line.append("\x1b[K");
        Put(line);
        g_lineShown = true;
    }

    void Run() {
        std::unique_lock lock(mutex);
        while (!stop.wait_for(lock, std::chrono::milliseconds(250), [&] { return stopping; })) Draw();
        Draw();
        std::lock_guard out(g_stderrMutex);
        Put("\n");
        g_lineShown = false;
    }
};

ProgressLine::ProgressLine(Progress& progress, std::uint64_t total)
    : impl_(new Impl{progress, total}) {
    struct sigaction action {};
    action.sa_handler = OnResize;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGWINCH, &action, nullptr);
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
