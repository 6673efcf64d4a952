// The pump: a reader thread and a writer thread around the key stream, on a
// small ring of buffers, so reading, transforming and writing overlap. The
// key stream is inherently serial; this keeps it busy all the time. On two
// cores one thread reads and writes beside the transform's; with one core
// to run on, the three would only take turns: then one thread does all
// three in order. What it asks of the system is in pump_io.h.
#include "pump.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "file_error.h"
#include "gate.h"
#include "memory.h"
#include "pump_io.h"
#include "step.h"

namespace veltrano::detail {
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

// The ring's memory, aligned to its own size so that it can be one huge
// page, from the library's allocation seam like every block that holds data.
class RingMemory {
public:
    RingMemory() : block_(static_cast<std::byte*>(AllocateBlock(kAllocatedBytes))) {
        if (block_ == nullptr) throw std::bad_alloc();
        const auto at = reinterpret_cast<std::uintptr_t>(block_);
        data_ = block_ + (kRingBytes - at % kRingBytes) % kRingBytes;
    }
    // Wiped by the ring, where it was filled: pages never touched stay so.
    ~RingMemory() { ReleaseBlock(block_, kAllocatedBytes); }
    RingMemory(const RingMemory&) = delete;
    RingMemory& operator=(const RingMemory&) = delete;
    std::byte* data() const { return data_; }

private:
    static constexpr std::size_t kAllocatedBytes = 2 * kRingBytes;  // room to align the ring
    std::byte* block_;
    std::byte* data_;
};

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
    explicit Ring(bool fills) {
        if (fills) AdviseHugePages(memory_.data(), kRingBytes);
    }
    // The buffers held plaintext: every byte that was filled is wiped.
    ~Ring() {
        for (std::size_t i = 0; i < kBufferCount; ++i) SecureWipe(Data(i), buffers_[i].filled);
    }
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;

    // Signalled once the run failed: a read that waits on a quiet pipe ends.
    // Without one (no descriptor left) the ring cannot run.
    const Wake& wake() const { return wake_; }

    std::byte* Data(std::uint64_t i) const { return memory_.data() + (i % kBufferCount) * kBufferBytes; }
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
    void Fail(std::exception_ptr error) {
        {
            std::lock_guard lock(mutex_);
            if (!failed_.load()) error_ = std::move(error);
            failed_.store(true);
        }
        for (auto& woken : woken_) woken.notify_all();
        wake_.Signal();
    }
    const std::exception_ptr& error() const { return error_; }
    // How many buffers have passed the stage, without waiting.
    std::uint64_t Count(Stage stage) const { return count_[stage].load(); }

private:
    RingMemory memory_;
    Wake wake_;
    Buffer buffers_[kBufferCount];
    std::mutex mutex_;
    std::condition_variable woken_[kStages];
    std::atomic<std::uint64_t> count_[kStages] = {};
    std::atomic<std::uint64_t> wanted_[kStages] = {};  // 0: nobody sleeps on the stage
    std::atomic<bool> ended_[kStages] = {};
    std::atomic<bool> failed_ = false;
    std::exception_ptr error_;  // set once, under the mutex, before failed_
};

// Read, transform, write, in one thread, through one buffer that stays in
// the cache between the three. Measured on one core: 64 KiB ran some 20%
// faster than 128 KiB and more, and no slower than 32 KiB.
constexpr std::size_t kSerialBytes = std::size_t{64} << 10;

// The pump's ends as a step's one flow: reads fill the piece unless the
// input ends, and writes that fail throw.
class EndsFlow {
public:
    EndsFlow(const PumpEnds& ends, Stream& stream) : ends_(ends), stream_(stream) {}
    std::size_t read(std::span<std::byte> into) {
        // No wake: nothing else runs that could fail. The piece is wiped
        // whole, so what it held at most is not needed.
        std::size_t filled = 0;
        return *ReadFull(ends_.in, into, ends_.inName, nullptr, filled);
    }
    Stream& stream() { return stream_; }
    bool write(std::span<const std::byte> data) {
        WriteFull(ends_.out, data, ends_.outName);
        return true;
    }

private:
    const PumpEnds& ends_;
    Stream& stream_;
};

// The bytes read.
std::uint64_t PumpSerially(const PumpEnds& ends, Stream& stream, Direction direction,
                           std::atomic<std::uint64_t>* progress) {
    const StepPieces pieces(kSerialBytes);  // wiped whole on the way out
    if (!pieces.held()) throw std::bad_alloc();
    EndsFlow flow(ends, stream);
    EndsFlow* const flows[2] = {&flow, nullptr};
    for (std::uint64_t total = 0;;) {
        const std::size_t n = Step(flows, pieces, direction, progress)[0];
        total += n;
        if (n < kSerialBytes) return total;
    }
}

// The pump's three stages on threads beside this one's transform: a reader
// and a writer, or, with together, one thread that reads and writes in turn.
// The bytes read, or nothing, with nothing read, when its ring or its
// threads cannot be had.
std::optional<std::uint64_t> PumpThreaded(const PumpEnds& ends, Stream& stream, Direction direction,
                                          std::atomic<std::uint64_t>* progress, std::int64_t left,
                                          bool together) {
    // A read from a regular file never waits for long: no poll before it.
    const bool mayWait = left < 0;
    std::optional<Ring> ring;
    try {
        ring.emplace(left >= static_cast<std::int64_t>(kRingBytes));
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    if (!ring->wake().usable()) return std::nullopt;
    using Stage = Ring::Stage;
    std::uint64_t total = 0;  // the reader's, read once it is joined

    // Buffer i from the input; true when it was the last.
    const auto readOne = [&](std::uint64_t i) {
        auto& buffer = ring->At(i);
        const auto got = ReadFull(ends.in, {ring->Data(i), kBufferBytes}, ends.inName,
                                  mayWait ? &ring->wake() : nullptr, buffer.filled);
        if (!got) return std::optional<bool>();
        buffer.size = *got;
        buffer.last = *got < kBufferBytes;
        total += *got;
        ring->Advance(Stage::kRead, buffer.last);
        return std::optional<bool>(buffer.last);
    };
    // Buffer i, transformed, to the output; true when it was the last.
    const auto writeOne = [&](std::uint64_t i) {
        const auto buffer = ring->At(i);
        WriteFull(ends.out, {ring->Data(i), buffer.size}, ends.outName);
        if (progress != nullptr) progress->fetch_add(buffer.size, std::memory_order_relaxed);
        ring->Advance(Stage::kWritten, buffer.last);
        return buffer.last;
    };
    // Together, the next transformed buffer is written by whichever thread
    // holds the output: the reading one, or the transform's while it waits
    // for input, so that the two share the copies when those are the
    // longer part. Whether the one written was the last, or nothing when
    // none was free or the other thread held the output.
    std::atomic<bool> writing{false};
    const auto writeNext = [&]() -> std::optional<bool> {
        if (writing.exchange(true, std::memory_order_acquire)) return std::nullopt;
        std::optional<bool> last;
        try {
            const std::uint64_t next = ring->Count(Stage::kWritten);
            if (ring->Count(Stage::kTransformed) > next) last = writeOne(next);
        } catch (...) {
            writing.store(false, std::memory_order_release);
            throw;
        }
        writing.store(false, std::memory_order_release);
        return last;
    };

    // The helpers wait for both to exist: when the second cannot be
    // started, the first stands down before it has read anything.
    enum : int { kWait, kGo, kStandDown };
    Gate<int> start(kWait);
    const auto started = [&] { return start.WaitWhile(kWait) == kGo; };
    // A helper stage's thread: once both are started it runs the stage, and
    // a failure stops the ring for all three.
    const auto helper = [&](auto stage) {
        return std::thread([&, stage] {
            if (!started()) return;
            try {
                stage();
            } catch (...) {
                ring->Fail(std::current_exception());
            }
        });
    };
    std::thread reader, writer;
    try {
        if (together) {
            // One transformed buffer out, then one more in, as far as each
            // can go, so that neither the output nor the transform waits on
            // a run of the other. It sleeps only when the ring is full or
            // the input has ended, on the transform. The last buffer is
            // written here: the transform's thread writes only while it
            // waits for more.
            reader = helper([&] {
                std::uint64_t in = 0;
                for (bool ended = false;;) {
                    bool moved = false;
                    if (const auto last = writeNext()) {
                        if (*last) return;
                        moved = true;
                    }
                    const std::uint64_t out = ring->Count(Stage::kWritten);
                    if (!ended && in < out + kBufferCount) {
                        const auto last = readOne(in++);
                        if (!last) return;
                        ended = *last;
                        moved = true;
                    }
                    if (moved) continue;
                    // The other thread lets go of the output after one
                    // buffer, and may have found nothing to write: no
                    // sleep that only its write would end.
                    if (writing.load(std::memory_order_relaxed)) {
                        std::this_thread::yield();
                        continue;
                    }
                    if (!ring->Await(Stage::kTransformed, out + 1, out + kBatch)) return;
                }
            });
        } else {
            reader = helper([&] {
                for (std::uint64_t i = 0;; ++i) {
                    // Buffer i is free once buffer i - kBufferCount was written.
                    if (i >= kBufferCount &&
                        !ring->Await(Stage::kWritten, i - kBufferCount + 1, i - kBufferCount + kBatch))
                        return;
                    const auto last = readOne(i);
                    if (!last || *last) return;
                }
            });
            writer = helper([&] {
                for (std::uint64_t i = 0;; ++i) {
                    if (!ring->Await(Stage::kTransformed, i + 1, i + kBatch)) return;
                    if (writeOne(i)) return;
                }
            });
        }
    } catch (const std::exception&) {
        // No thread (system_error), or no memory for its start (bad_alloc):
        // the one started stands down and is joined before the error could
        // leave it running.
        start.Set(kStandDown);
        if (reader.joinable()) reader.join();
        return std::nullopt;
    }
    start.Set(kGo);

    // The transform is the slowest stage: it is woken for every buffer.
    try {
        for (std::uint64_t i = 0;; ++i) {
            if (together)
                while (ring->Count(Stage::kRead) <= i && writeNext()) {
                }
            if (!ring->Await(Stage::kRead, i + 1, i + 1)) break;
            const auto buffer = ring->At(i);
            stream.transform({ring->Data(i), buffer.size}, direction);
            ring->Advance(Stage::kTransformed, buffer.last);
            if (buffer.last) break;
        }
    } catch (...) {
        ring->Fail(std::current_exception());  // the helpers stop before they are joined
    }
    reader.join();
    if (writer.joinable()) writer.join();
    if (ring->error()) std::rethrow_exception(ring->error());
    return total;
}

}  // namespace

std::uint64_t Pump(const PumpEnds& ends, Stream& stream, Direction direction,
                   std::atomic<std::uint64_t>* progress, std::int64_t left) {
    // With one core the three stages would only take turns; and when no
    // threads can be had, one does all three in order. Asked each time, as
    // the process may be moved to other cores meanwhile.
    // On two cores three threads contend: one that reads and writes in turn
    // beside the transform shares them evenly. Not for an input that may
    // wait (a pipe, a terminal): a read that waits there would hold back
    // what is transformed already.
    std::optional<std::uint64_t> total;
    if (const unsigned cpus = usable_cpus(); cpus > 1)
        total = PumpThreaded(ends, stream, direction, progress, left, cpus == 2 && left >= 0);
    if (!total) total = PumpSerially(ends, stream, direction, progress);
    return *total;
}

void CheckLength(std::int64_t expected, std::uint64_t got, const std::filesystem::path& input,
                 AtomicFile::Observer* observer) {
    if (expected < 0 || got == static_cast<std::uint64_t>(expected)) return;
    if (got < static_cast<std::uint64_t>(expected)) Throw(FileError::Reason::shrank, input, EIO);
    if (observer != nullptr) observer->warning(input, kSizeChanged, {});
}

}  // namespace veltrano::detail

namespace veltrano {

std::uint64_t transform_stream(int in, int out, Stream& stream, Direction direction, const StreamOptions& options) {
    // Before anything is read.
    if (!stream) throw std::logic_error("veltrano: use of a moved-from stream");
    const detail::InputExtent extent = detail::ExtentOf(in);
    const std::uint64_t total =
        detail::Pump({in, options.input, out, options.output}, stream, direction, options.progress, extent.left);
    if (extent.exact) detail::CheckLength(extent.left, total, options.input, options.observer);
    return total;
}

}  // namespace veltrano
