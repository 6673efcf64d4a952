// The pipeline: a reader thread and a writer thread around the key stream,
// on a small ring of buffers, so reading, transforming and writing overlap.
// The key stream is inherently serial; this keeps it busy all the time. With
// one core to run on, the three would only take turns: then one thread does
// all three in order. Batches of files are veltrano's batch helpers' to
// schedule.
#include "pipeline.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "secret_buffer.h"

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
constexpr std::size_t kRingBytes = kBufferBytes * kBufferCount;

class Ring {
public:
    // The three counts of buffers that went through each stage.
    enum Stage { kRead, kTransformed, kWritten, kStages };
    struct Buffer {
        std::size_t size = 0;
        std::size_t filled = 0;  // the most this buffer ever held
        bool last = false;
    };

    // Not zeroed: pages that a short input never reaches are never touched.
    // For an input that fills the ring, the ring is one huge page where the
    // system allows it: with 4 KiB pages the reader's and writer's copies
    // spent most of their time on address translation (under a hypervisor
    // a TLB miss walks two page tables), some 0.4 s of CPU a GiB. A short
    // input is spared the cost of clearing a huge page it would not fill.
    explicit Ring(bool fills)
        : memory_(static_cast<std::byte*>(std::aligned_alloc(kRingBytes, kRingBytes))) {
        if (wake_ < 0) throw Error(kExitFailure, std::string("cannot start: ") + std::strerror(errno));
        if (!memory_) {
            ::close(wake_);
            throw std::bad_alloc();
        }
        if (fills) ::madvise(memory_.get(), kRingBytes, MADV_HUGEPAGE);
    }
    // The buffers held plaintext: every byte that was filled is wiped.
    ~Ring() {
        for (std::size_t i = 0; i < kBufferCount; ++i)
            veltrano::secure_wipe({Data(i), buffers_[i].filled});
        ::close(wake_);
    }
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;

    // Readable once the run failed: a read that waits on a quiet pipe ends.
    int wake() const { return wake_; }

    std::byte* Data(std::uint64_t i) const { return memory_.get() + (i % kBufferCount) * kBufferBytes; }
    Buffer& At(std::uint64_t i) { return buffers_[i % kBufferCount]; }

    // Waits until `need` buffers have passed the stage; when that means
    // sleeping, until `want` have, or the stage has ended. False once the
    // run failed. A stage that is ahead takes no lock: locking for every
    // buffer had the three threads contend for the mutex, some 10,000 futex
    // calls a GiB where about 2,000 sleeps and wake-ups need them.
    bool Await(Stage stage, std::uint64_t need, std::uint64_t want) {
        if (count_[stage].load() >= need || failed_.load()) return !failed_.load();
        std::unique_lock lock(mutex_);
        // Set before the counts are looked at again, and Advance looks at
        // it after counting: one of the two sees the other (both seq_cst).
        wanted_[stage].store(want);
        woken_[stage].wait(lock, [&] {
            return failed_.load() || ended_[stage].load() || count_[stage].load() >= want;
        });
        wanted_[stage].store(0);
        return !failed_.load();
    }
    // One more buffer passed the stage; the last one ends it. It locks only
    // to wake a stage that sleeps, so that the wake-up cannot fall between
    // the sleeper's look at the counts and its wait.
    void Advance(Stage stage, bool last) {
        if (last) ended_[stage].store(true);
        const std::uint64_t count = count_[stage].fetch_add(1) + 1;
        const std::uint64_t wanted = wanted_[stage].load();
        if (wanted == 0 || !(last || count >= wanted)) return;
        { std::lock_guard lock(mutex_); }
        woken_[stage].notify_one();
    }
    // The first failure wins; every stage then stops.
    void Fail(const Error& error) {
        {
            std::lock_guard lock(mutex_);
            if (!failed_.load()) error_ = error;
            failed_.store(true);
        }
        for (auto& woken : woken_) woken.notify_all();
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
    }
    const std::optional<Error>& error() const { return error_; }

private:
    struct Free {
        void operator()(std::byte* p) const { std::free(p); }
    };
    std::unique_ptr<std::byte, Free> memory_;
    Buffer buffers_[kBufferCount];
    std::mutex mutex_;
    std::condition_variable woken_[kStages];
    std::atomic<std::uint64_t> count_[kStages] = {};
    std::atomic<std::uint64_t> wanted_[kStages] = {};  // 0: nobody sleeps on the stage
    std::atomic<bool> ended_[kStages] = {};
    std::atomic<bool> failed_ = false;
    std::optional<Error> error_;  // set once, under the mutex, before failed_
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

// Read, transform, write, in one thread, through one buffer that stays in
// the cache between the three. Measured on one core: 64 KiB ran some 20%
// faster than 128 KiB and more, and no slower than 32 KiB.
constexpr std::size_t kSerialBytes = std::size_t{64} << 10;

// The bytes read.
std::uint64_t PumpSerially(int inFd, const std::string& inName, int outFd, const std::string& outName,
                           veltrano::Stream& stream, veltrano::Direction direction, Progress& progress) {
    SecretBuffer buffer(kSerialBytes);  // wiped whole on the way out
    std::size_t filled = 0;
    for (std::uint64_t total = 0;;) {
        const std::size_t n = *ReadFull(inFd, buffer.data(), kSerialBytes, inName, -1, filled);
        stream.transform({buffer.data(), n}, direction);
        WriteFull(outFd, buffer.data(), n, outName);
        progress.done += n;
        total += n;
        if (n < kSerialBytes) return total;
    }
}

// The pipeline's three stages on three threads: the bytes read, or nothing,
// with nothing read, when its ring or its threads cannot be had. left is
// what a regular input holds from where it stands, or -1.
std::optional<std::uint64_t> PumpThreaded(int inFd, const std::string& inName, int outFd,
                                          const std::string& outName, veltrano::Stream& stream,
                                          veltrano::Direction direction, Progress& progress, off_t left) {
    // A read from a regular file never waits for long: no poll before it.
    const bool mayWait = left < 0;
    std::optional<Ring> ring;
    try {
        ring.emplace(left >= static_cast<off_t>(kRingBytes));
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    } catch (const Error&) {
        return std::nullopt;
    }
    using Stage = Ring::Stage;
    std::uint64_t total = 0;  // the reader's, read once it is joined

    // The helpers wait for both to exist: when the second cannot be
    // started, the first stands down before it has read anything.
    enum : int { kWait, kGo, kStandDown };
    std::atomic<int> start{kWait};
    const auto started = [&] {
        start.wait(kWait);
        return start.load() == kGo;
    };
    // A helper stage's thread: once both are started it runs the stage, and
    // a failure stops the ring for all three.
    const auto helper = [&](auto stage) {
        return std::thread([&, stage] {
            if (!started()) return;
            try {
                stage();
            } catch (const Error& e) {
                ring->Fail(e);
            } catch (const std::exception& e) {
                ring->Fail(Error(kExitFailure, e.what()));
            }
        });
    };
    std::thread reader, writer;
    try {
        reader = helper([&] {
            for (std::uint64_t i = 0;; ++i) {
                // Buffer i is free once buffer i - kBufferCount was written.
                if (i >= kBufferCount &&
                    !ring->Await(Stage::kWritten, i - kBufferCount + 1, i - kBufferCount + kBatch))
                    return;
                auto& buffer = ring->At(i);
                const auto got = ReadFull(inFd, ring->Data(i), kBufferBytes, inName,
                                          mayWait ? ring->wake() : -1, buffer.filled);
                if (!got) return;
                buffer.size = *got;
                buffer.last = *got < kBufferBytes;
                total += *got;
                ring->Advance(Stage::kRead, buffer.last);
                if (buffer.last) return;
            }
        });
        writer = helper([&] {
            for (std::uint64_t i = 0;; ++i) {
                if (!ring->Await(Stage::kTransformed, i + 1, i + kBatch)) return;
                const auto buffer = ring->At(i);
                WriteFull(outFd, ring->Data(i), buffer.size, outName);
                progress.done += buffer.size;
                ring->Advance(Stage::kWritten, buffer.last);
                if (buffer.last) return;
            }
        });
    } catch (const std::system_error&) {
        start = kStandDown;
        start.notify_all();
        if (reader.joinable()) reader.join();
        return std::nullopt;
    }
    start = kGo;
    start.notify_all();

    // The transform is the slowest stage: it is woken for every buffer.
    for (std::uint64_t i = 0;; ++i) {
        if (!ring->Await(Stage::kRead, i + 1, i + 1)) break;
        const auto buffer = ring->At(i);
        stream.transform({ring->Data(i), buffer.size}, direction);
        ring->Advance(Stage::kTransformed, buffer.last);
        if (buffer.last) break;
    }
    reader.join();
    writer.join();
    if (ring->error()) throw *ring->error();
    return total;
}

}  // namespace

void Pump(int inFd, const std::string& inName, int outFd, const std::string& outName,
          veltrano::Stream& stream, veltrano::Direction direction, Progress& progress) {
    // What a regular input holds from where it stands; procfs and sysfs
    // files show a size that is not their length, and keep no blocks.
    struct stat st {};
    const bool sized = ::fstat(inFd, &st) == 0 && S_ISREG(st.st_mode);
    const off_t at = sized ? ::lseek(inFd, 0, SEEK_CUR) : -1;
    const off_t left = at >= 0 ? std::max<off_t>(st.st_size - at, 0) : -1;
    // With one core the three stages would only take turns; and when no
    // threads can be had, one does all three in order.
    static const bool serial = veltrano::usable_cpus() == 1;
    std::optional<std::uint64_t> total;
    if (!serial) total = PumpThreaded(inFd, inName, outFd, outName, stream, direction, progress, left);
    if (!total) total = PumpSerially(inFd, inName, outFd, outName, stream, direction, progress);
    if (left < 0 || (st.st_blocks == 0 && st.st_size != 0) || *total == static_cast<std::uint64_t>(left)) return;
    if (*total < static_cast<std::uint64_t>(left))
        throw Error(kExitFailure, "cannot read '" + inName + "': file size changed while reading");
    Say("warning: '" + inName + "': file size changed while reading");
}

}  // namespace tool
