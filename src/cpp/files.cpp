// The batch file helpers, the one batch scheduler: the command hands every
// file it writes atomically here, one file too. Many files under one
// prepared key on several threads. While more files are left than threads,
// each thread moves two on at once, so that one stream's dependent steps
// fill the gaps in the other's: a pair on one core runs at about 1.6 times
// one stream, not twice. The last files would leave a tail, some threads
// with a file or two each and the rest idle: once no more are left to take
// than there are threads, the files in flight and those left go into one
// pool that every thread takes pairs from, a piece each, in turn, so that
// all of them move on together and end together. When no more files are
// left than threads, each thread takes one to its end alone, through the
// pump, whose reader and writer overlap its reads and writes with the
// transform on the cores the others left.
//
// What the system runs short of falls back rather than fails: a thread
// that cannot be started leaves the files to those that were; one that
// cannot have the memory for a file hands it back and takes no more, and
// what no thread took is done on the calling thread once the others are
// over (a file fails for memory only there). A file whose descriptors
// cannot be had while other files of the batch hold some waits for one of
// them to end and tries again; it fails only when none is in flight.
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "file_support.h"
#include "gate.h"
#include "held_room.h"
#include "key_access.h"
#include "output_directory.h"
#include "step.h"
#include "system/directories.h"
#include "veltrano.hpp"

namespace veltrano {
namespace {

namespace fs = std::filesystem;
using detail::HeldRoom;
using detail::StepPieces;

// The block of a thread that pairs files, a piece for each of the two:
// small enough that both stay in a core's own cache between the read, the
// transform and the write.
// The second piece starts half a page past a page boundary: with equal
// offsets the two streams' loads and stores alias in the 4 KiB store
// forwarding check and the pair runs slower than one stream.
// Measured on tmpfs, on a shared 15-core x86-64 machine: on one pinned
// core, two 64 MiB files read, paired and written piece by piece ran alike
// from 32 KiB to 256 KiB pieces and with a quarter or half page stagger
// (800 to 850 MB/s, best of six, within the runs' spread). Through the
// command, 16 files of 64 MiB at -j 4 on four pinned cores, 256 KiB pieces
// took some 13% more CPU time than 32 KiB (1.74 s against 1.54 s, mean of
// three), and at -j 8 some 5% more: the pairs' pieces then compete for the
// caches. So 32 KiB, half a page apart.
constexpr std::size_t kPieceBytes = std::size_t{32} << 10;
constexpr std::size_t kSecondOffset = kPieceBytes + 2048;

// A file alone at the end goes through the pump when this much or more of
// it is left: the pump's two threads take some tens of microseconds to
// start, a few pieces' time; anything shorter is done piece by piece.
constexpr std::int64_t kPumpBytes = std::int64_t{1} << 20;

// The address space held back while the helpers start, for their first
// needs: the runtime's per-thread data is some tens of bytes a thread.
constexpr std::size_t kThreadRoomBytes = std::size_t{1} << 20;

// The C++ runtime's per-thread data, had for this thread (see Schedule).
// Through a volatile: the call is declared pure and would be dropped.
void TouchRuntimeThreadData() {
    [[maybe_unused]] volatile int exceptions = std::uncaught_exceptions();
}

// One file in flight: its place in the list, its stream and its job. A
// thread holds it while it moves it on; between pieces it may wait in the
// pool for any thread.
struct Lane {
    std::size_t index = 0;
    std::optional<detail::FileJob> job;
    std::optional<Stream> stream;
};
using LanePtr = std::unique_ptr<Lane>;

// The files in flight that wait for a thread, first in first out, so that
// all move on in turn. Sized for the most there can be (Schedule), so that
// putting one back never allocates.
class LaneQueue {
public:
    explicit LaneQueue(std::size_t capacity) { lanes_.reserve(capacity); }
    bool empty() const { return head_ == lanes_.size(); }
    LanePtr Pop() {
        LanePtr lane = std::move(lanes_[head_++]);
        if (empty()) lanes_.clear(), head_ = 0;
        return lane;
    }
    // False when full, which the count of files in flight rules out: the
    // caller then keeps the lane.
    bool Push(LanePtr& lane) {
        if (lanes_.size() == lanes_.capacity()) {
            if (head_ == 0) return false;
            lanes_.erase(lanes_.begin(), lanes_.begin() + static_cast<std::ptrdiff_t>(head_));  // never allocates
            head_ = 0;
        }
        lanes_.push_back(std::move(lane));
        return true;
    }

private:
    std::vector<LanePtr> lanes_;
    std::size_t head_ = 0;
};

// The batch's shared state: the next file to take, each file's failure
// (written only by the thread that took it), which are over, for the
// callback's order, and the pool of the last files.
struct BatchState {
    BatchState(std::span<const FilePair> list, const Key& k, const FileOptions& o, const BatchOptions& h,
               Direction d, std::size_t most)
        : files(list), key(k), options(o), hooks(h), direction(d),
          directories(o.sync, !o.overwrite ? system::NamesToList(list.size()) : 0),
          failures(list.size()), outOfMemory(list.size(), 0), over(list.size(), false),
          // Two in flight a thread, and no more than a thread's worth left
          // beside them once the pool is open.
          ready(std::min(list.size(), 3 * most + 2)) {
        back.reserve(list.size());  // each file is there once at most: handing back never allocates
    }

    std::span<const FilePair> files;
    const Key& key;
    FileOptions options;
    const BatchOptions& hooks;
    Direction direction;
    bool paired = false;     // set before any thread takes a file
    std::size_t threads = 1;  // set then too: those that were started
    detail::DirectoryCache directories;
    std::atomic<std::size_t> next{0};
    std::vector<std::optional<FileError>> failures;
    // Failed for want of memory, whose FileError, which needs memory too, is
    // made when it is told (written only by the thread that took the file).
    std::vector<unsigned char> outOfMemory;
    std::exception_ptr unexpected;  // a bug, or the callback's exception: rethrown
    std::atomic<bool> hasUnexpected{false};

    std::mutex overMutex;
    std::vector<bool> over;  // under overMutex
    std::size_t told = 0;    // under overMutex: the files before it are told
    bool callbackThrew = false;
    std::atomic<std::size_t> finished{0};  // files over, done or failed

    // The pool: open once the files left to take are no more than the
    // threads.
    std::atomic<bool> pooled{false};
    std::mutex poolMutex;
    std::condition_variable poolChanged;
    LaneQueue ready;             // under poolMutex
    std::size_t pairsHeld = 0;   // under poolMutex: threads moving two on
    std::size_t waiting = 0;     // under poolMutex: threads waiting for a file
    std::size_t workers = 1;     // under poolMutex: threads taking part

    // Files handed back by a thread that could not open them for now, for
    // the next to take.
    std::mutex backMutex;
    std::vector<std::size_t> back;             // under backMutex
    std::atomic<std::size_t> handedBack{0};    // back's size, changed under backMutex

    // The files that hold descriptors (opened and not over), and how many
    // have let theirs go: a file that found none waits for that count to move.
    std::mutex descriptorMutex;
    std::condition_variable descriptorsFreed;
    std::size_t holding = 0;               // under descriptorMutex
    std::size_t descriptorWaiters = 0;     // under descriptorMutex
    std::atomic<std::uint64_t> closed{0};  // changed under descriptorMutex
    // Once an open found none, files are opened one at a time, so that an
    // open that finds none again knows that no other was under way: with
    // none held either, none is coming, and only then does the file fail.
    // Those begun before that, one a thread at most, are counted: each that
    // ends while others wait lets them try again.
    std::atomic<bool> scarce{false};
    std::mutex openMutex;
    std::size_t unserialized = 0;  // under descriptorMutex

    std::size_t Left() const {
        return files.size() - std::min(next.load(std::memory_order_relaxed), files.size()) +
               handedBack.load(std::memory_order_relaxed);
    }
    // Files not over, taken or not.
    std::size_t InFlight() const { return files.size() - finished.load(std::memory_order_relaxed); }

    std::optional<std::size_t> Take() {
        if (handedBack.load(std::memory_order_acquire) > 0) {
            std::lock_guard lock(backMutex);
            if (!back.empty()) {
                const std::size_t index = back.back();
                back.pop_back();
                handedBack.fetch_sub(1, std::memory_order_relaxed);
                return index;
            }
        }
        const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
        if (index >= files.size()) return std::nullopt;
        if (files.size() - index - 1 <= threads) pooled.store(true, std::memory_order_relaxed);
        return index;
    }

    void HandBack(std::size_t index) {
        {
            std::lock_guard lock(backMutex);
            back.push_back(index);
            handedBack.fetch_add(1, std::memory_order_release);
        }
        std::lock_guard lock(poolMutex);
        if (waiting > 0) poolChanged.notify_all();
    }

    // An open begins, one at a time (serialized) or not.
    void BeginOpen(bool serialized) {
        if (serialized) return;
        std::lock_guard lock(descriptorMutex);
        ++unserialized;
    }
    // It ends; an opened file holds its descriptors until it is closed.
    void EndOpen(bool serialized, bool opened) {
        if (serialized && !opened) return;
        std::lock_guard lock(descriptorMutex);
        if (opened) ++holding;
        if (!serialized) {
            --unserialized;
            if (descriptorWaiters > 0) {
                closed.fetch_add(1, std::memory_order_relaxed);
                descriptorsFreed.notify_all();
            }
        }
    }
    // After an open that found no descriptors, begun when `closed` was
    // seen: waits until some file lets its descriptors go, and says whether
    // one did; false once no file holds any and no other open is under way.
    bool WaitForDescriptors(std::uint64_t seen) {
        std::unique_lock lock(descriptorMutex);
        ++descriptorWaiters;
        descriptorsFreed.wait(lock, [&] {
            return closed.load(std::memory_order_relaxed) != seen || (holding == 0 && unserialized == 0);
        });
        --descriptorWaiters;
        return closed.load(std::memory_order_relaxed) != seen;
    }

    void Unexpected(std::exception_ptr e) {
        if (!hasUnexpected.exchange(true)) unexpected = std::move(e);
    }

    void Failed(std::size_t index, const FileError& e) noexcept { failures[index].emplace(e); }
    void FailedForMemory(std::size_t index) noexcept { outOfMemory[index] = 1; }

    // The file is over, done or failed. Failures go to the callback in the
    // order of the list, each once every file before it is over.
    void Over(std::size_t index) {
        std::lock_guard lock(overMutex);
        over[index] = true;
        finished.fetch_add(1, std::memory_order_relaxed);
        Tell();
    }

    // Under overMutex: the failures of the files over up to the first not
    // over. One whose error cannot be made for want of memory is told
    // later, when the next file is over or at the batch's end.
    void Tell() {
        for (; told < files.size() && over[told]; ++told) {
            if (outOfMemory[told] && !failures[told]) {
                try {
                    failures[told].emplace(FileError::Reason::no_memory, files[told].first, files[told].second,
                                           std::make_error_code(std::errc::not_enough_memory));
                } catch (const std::bad_alloc&) {
                    return;
                }
            }
            if (!failures[told] || !hooks.failed || callbackThrew) continue;
            try {
                hooks.failed(FileFailure{told, *failures[told]});
            } catch (...) {
                callbackThrew = true;
                Unexpected(std::current_exception());
            }
        }
    }
};

// What a thread may take on.
struct Worker {
    // The calling thread once the others are over: what it cannot open
    // fails, since no thread is left to hand it to.
    bool last = false;
    // It handed a file back for want of memory: it takes no new file and
    // stops once those it holds are over.
    bool noMemory = false;
    // It handed a file back for want of descriptors while it held another:
    // it takes no new file until a file of the batch is closed after that.
    std::optional<std::uint64_t> deferredAt;

    bool MayTake(const BatchState& batch) const {
        return !noMemory && (!deferredAt || *deferredAt != batch.closed.load(std::memory_order_relaxed));
    }
};

// The file's descriptors are let go (its job and stream dropped, which
// removes a temporary not committed), and it is over.
void Close(BatchState& batch, Lane& lane) {
    lane.job.reset();
    lane.stream.reset();
    {
        std::lock_guard lock(batch.descriptorMutex);
        --batch.holding;
        batch.closed.fetch_add(1, std::memory_order_relaxed);
        if (batch.descriptorWaiters > 0) batch.descriptorsFreed.notify_all();
    }
    if (batch.pooled.load(std::memory_order_relaxed)) {
        // A thread deferred for descriptors may wait in the pool.
        std::lock_guard lock(batch.poolMutex);
        if (batch.waiting > 0) batch.poolChanged.notify_all();
    }
    batch.Over(lane.index);
}

// Runs step for the lane's open file; on failure records it, closes the
// file, and returns false: the file is over.
template <typename Step>
bool Attempt(BatchState& batch, Lane& lane, Step step) {
    const FilePair& pair = batch.files[lane.index];
    try {
        step();
        return true;
    } catch (const FileError& e) {
        batch.Failed(lane.index, e);
    } catch (const std::bad_alloc&) {
        batch.FailedForMemory(lane.index);
    } catch (...) {
        // A fault of the library's, rethrown at the end: for the callback
        // the file failed as a write does.
        batch.Unexpected(std::current_exception());
        try {
            batch.Failed(lane.index, FileError(FileError::Reason::write, pair.first, pair.second,
                                               std::make_error_code(std::errc::io_error)));
        } catch (const std::bad_alloc&) {
            batch.FailedForMemory(lane.index);
        }
    }
    Close(batch, lane);
    return false;
}

bool OutOfDescriptors(std::error_code code) {
    return code == std::errc::too_many_files_open || code == std::errc::too_many_files_open_in_system;
}

enum class Opened { yes, failed, handedBack };

// The file at index into the lane, opened with its stream. failed: it is
// told and over. handedBack: another thread, or this one later, takes it;
// the worker says when this one may take again. holdsOther: the thread
// has other files to move on meanwhile, so it does not wait for
// descriptors.
Opened Open(BatchState& batch, Worker& worker, Lane& lane, std::size_t index, bool holdsOther) {
    lane.index = index;
    const FilePair& pair = batch.files[index];
    for (;;) {
        std::unique_lock serial(batch.openMutex, std::defer_lock);
        if (batch.scarce.load(std::memory_order_relaxed)) serial.lock();
        const bool serialized = serial.owns_lock();
        const std::uint64_t seen = batch.closed.load(std::memory_order_relaxed);
        batch.BeginOpen(serialized);
        // The attempt's end, whichever way it goes; an open that fails has
        // let its descriptors go by then.
        bool opened = false;
        const auto attempted = [&] { batch.EndOpen(serialized, opened); };
        try {
            lane.stream.emplace(batch.key);
            lane.job.emplace(pair.first, pair.second, batch.options, batch.hooks.observer, &batch.directories);
            opened = true;
            attempted();
            return Opened::yes;
        } catch (const FileError& e) {
            lane.job.reset();
            lane.stream.reset();
            attempted();
            const bool outOfDescriptors = OutOfDescriptors(e.code());
            if (outOfDescriptors && !serial.owns_lock()) {
                batch.scarce.store(true, std::memory_order_relaxed);
                continue;  // again, alone
            }
            if (serial.owns_lock()) serial.unlock();
            if (!outOfDescriptors) {
                batch.Failed(index, e);
            } else if (holdsOther && !worker.last) {
                worker.deferredAt = seen;
                batch.HandBack(index);
                return Opened::handedBack;
            } else if (batch.WaitForDescriptors(seen)) {
                continue;
            } else {
                batch.Failed(index, e);  // none in flight: no descriptor is coming
            }
        } catch (const std::bad_alloc&) {
            lane.job.reset();
            lane.stream.reset();
            attempted();
            if (!worker.last) {
                worker.noMemory = true;
                batch.HandBack(index);
                return Opened::handedBack;
            }
            batch.FailedForMemory(index);
        } catch (...) {
            // A fault of the library's, as in Attempt.
            lane.job.reset();
            lane.stream.reset();
            attempted();
            batch.Unexpected(std::current_exception());
            try {
                batch.Failed(index, FileError(FileError::Reason::write, pair.first, pair.second,
                                              std::make_error_code(std::errc::io_error)));
            } catch (const std::bad_alloc&) {
                batch.FailedForMemory(index);
            }
        }
        batch.Over(index);
        return Opened::failed;
    }
}

// The committed file is over.
void Finish(BatchState& batch, Lane& lane) {
    if (Attempt(batch, lane, [&] { lane.job->commit(); })) Close(batch, lane);
}

// The next piece of the lane's file, at most piece.size(); at its end, or
// when it fails, 0 and the file is over, its job gone.
std::size_t Read(BatchState& batch, Lane& lane, std::span<std::byte> piece) {
    std::size_t n = 0;
    if (!Attempt(batch, lane, [&] { n = lane.job->read(piece); })) return 0;
    if (n == 0) Finish(batch, lane);
    return n;
}

// The lane's next bytes, taking new files as earlier ones end; 0 when no
// file is left for it, or none it may take now. other: the thread's other
// lane.
std::size_t Fill(BatchState& batch, Worker& worker, Lane& lane, const Lane& other, std::span<std::byte> piece) {
    for (;;) {
        if (!lane.job) {
            if (!worker.MayTake(batch)) return 0;
            const auto index = batch.Take();
            if (!index) return 0;
            if (Open(batch, worker, lane, *index, other.job.has_value()) != Opened::yes) continue;
        }
        if (const std::size_t n = Read(batch, lane, piece)) return n;
    }
}

// A lane as a step's flow. Its reads go on with the file it holds; with a
// worker (taking), one whose file is over takes the next it may (Fill).
// Its writes and their failures are the file's own.
struct LaneFlow {
    BatchState& batch;
    Lane* lane;
    const Lane* other;
    Worker* taking;

    std::size_t read(std::span<std::byte> piece) {
        if (taking != nullptr) return Fill(batch, *taking, *lane, *other, piece);
        return lane->job ? Read(batch, *lane, piece) : 0;
    }
    Stream& stream() { return *lane->stream; }
    bool write(std::span<const std::byte> data) {
        return Attempt(batch, *lane, [&] { lane->job->write(data); });
    }
};

// One piece of each file the lanes hold (either may be null), read,
// transformed (two together: neither can fail, both streams are live and
// distinct) and written; the bytes each read.
std::array<std::size_t, 2> StepLanes(BatchState& batch, Lane* const (&lanes)[2], const StepPieces& pieces,
                                     Worker* taking = nullptr) {
    LaneFlow flows[2] = {{batch, lanes[0], lanes[1], taking}, {batch, lanes[1], lanes[0], taking}};
    LaneFlow* const stepped[2] = {lanes[0] != nullptr ? &flows[0] : nullptr,
                                  lanes[1] != nullptr ? &flows[1] : nullptr};
    return detail::Step(stepped, pieces, batch.direction, batch.hooks.progress);
}

// The rest of a lane's file, which has this thread to itself: through the
// pump when much is left (or its size is not known), else piece by piece.
void CarryToEnd(BatchState& batch, Lane& lane, const StepPieces& pieces) {
    const std::int64_t left = lane.job->left();
    if (left < 0 || left >= kPumpBytes) {
        if (Attempt(batch, lane, [&] { lane.job->Carry(*lane.stream, batch.direction, batch.hooks.progress); }))
            Finish(batch, lane);
        return;
    }
    Lane* const lanes[2] = {&lane, nullptr};
    while (lane.job) StepLanes(batch, lanes, pieces);
}

// A thread's share when each file has a thread to itself (pairing off):
// every file it takes goes through the pump, as fast as one file alone.
void CarryAlone(BatchState& batch, Worker& worker) noexcept {
    Lane lane;
    while (worker.MayTake(batch)) {
        const auto index = batch.Take();
        if (!index) break;
        if (Open(batch, worker, lane, *index, false) != Opened::yes) continue;
        if (Attempt(batch, lane, [&] { lane.job->Carry(*lane.stream, batch.direction, batch.hooks.progress); }))
            Finish(batch, lane);
    }
}

// The end of the batch, from the pool. Each turn a thread puts back what
// it held and takes again: new files first, so that all the last files are
// in flight together; then two from the pool while more files are in
// flight than threads (only as many pairs as that needs, so that no
// thread idles), else one, which it carries to its end.
void CarryPooled(BatchState& batch, Worker& worker, LanePtr (&held)[2], const StepPieces& pieces) {
    std::unique_lock lock(batch.poolMutex);
    LanePtr lanes[2] = {std::move(held[0]), std::move(held[1])};
    bool pair = false;
    for (;;) {
        // Back into the pool; one that does not fit (the count of files in
        // flight rules it out) is kept.
        LanePtr kept;
        for (LanePtr& lane : lanes) {
            if (lane && lane->job && !batch.ready.Push(lane)) kept = std::move(lane);
            lane.reset();
        }
        std::size_t count = 0;
        if (kept) lanes[count++] = std::move(kept);
        if (pair) --batch.pairsHeld;
        pair = false;
        if (batch.waiting > 0) batch.poolChanged.notify_all();
        const auto tail = [&] { return batch.InFlight() <= batch.workers; };
        const std::size_t flight = batch.InFlight();
        const std::size_t want = !tail() && batch.pairsHeld < flight - batch.workers ? 2 : 1;
        while (count < want) {
            if (batch.Left() > 0 && worker.MayTake(batch)) {
                LanePtr lane;
                try {
                    lane = std::make_unique<Lane>();
                } catch (const std::bad_alloc&) {
                    worker.noMemory = true;  // the files in flight still go; the others take those left
                    continue;
                }
                const auto index = batch.Take();
                if (!index) continue;
                const bool holdsOther = count > 0 || !batch.ready.empty();
                lock.unlock();
                const Opened opened = Open(batch, worker, *lane, *index, holdsOther);
                lock.lock();
                if (opened == Opened::yes) lanes[count++] = std::move(lane);
                continue;
            }
            if (batch.ready.empty()) break;
            lanes[count++] = batch.ready.Pop();
        }
        if (count == 0) {
            // Every file left is with a thread that carries it to its end,
            // or this one can take none.
            if (worker.noMemory || (tail() && batch.pairsHeld == 0 && batch.Left() == 0)) {
                if (worker.noMemory) --batch.workers;
                if (batch.waiting > 0) batch.poolChanged.notify_all();
                return;
            }
            ++batch.waiting;
            batch.poolChanged.wait(lock, [&] {
                return !batch.ready.empty() || (batch.Left() > 0 && worker.MayTake(batch)) ||
                       (tail() && batch.pairsHeld == 0 && batch.Left() == 0);
            });
            --batch.waiting;
            continue;
        }
        pair = count == 2;
        if (pair) ++batch.pairsHeld;
        const bool alone = !pair && tail();
        lock.unlock();
        if (alone) {
            CarryToEnd(batch, *lanes[0], pieces);
        } else {
            Lane* const taken[2] = {lanes[0].get(), lanes[1].get()};
            StepLanes(batch, taken, pieces);
        }
        lock.lock();
    }
}

// A thread's share when pairing is on: two files at a time, moved on
// together, while more are left to take than there are threads; then the
// pool. False when it could not have its memory, and took no file.
bool CarryPairs(BatchState& batch, Worker& worker) noexcept {
    const StepPieces pieces(kPieceBytes, kSecondOffset);
    if (!pieces.held()) return false;
    LanePtr lanes[2];
    try {
        lanes[0] = std::make_unique<Lane>();
        lanes[1] = std::make_unique<Lane>();
    } catch (const std::bad_alloc&) {
        return false;
    }
    Lane* const taking[2] = {lanes[0].get(), lanes[1].get()};
    while (!batch.pooled.load(std::memory_order_relaxed)) {
        const auto read = StepLanes(batch, taking, pieces, &worker);
        if (read[0] == 0 && read[1] == 0) break;
    }
    CarryPooled(batch, worker, lanes, pieces);
    return true;
}

// A thread that cannot have the memory to pair leaves the files to the
// other threads, or the caller.
void CarryPaired(BatchState& batch, Worker& worker) noexcept {
    if (CarryPairs(batch, worker)) return;
    std::lock_guard lock(batch.poolMutex);
    --batch.workers;
    if (batch.waiting > 0) batch.poolChanged.notify_all();
}

// On the calling thread once the others are over, with the memory they
// held let go: the files in flight that no thread could take further and
// those handed back or never taken, each to its end; what fails here fails.
void CarryLeft(BatchState& batch) noexcept {
    Worker worker;
    worker.last = true;
    if (!batch.ready.empty()) {
        const StepPieces pieces(kPieceBytes, kSecondOffset);
        while (!batch.ready.empty()) {
            const LanePtr lane = batch.ready.Pop();
            if (pieces.held()) {
                CarryToEnd(batch, *lane, pieces);
            } else {
                batch.FailedForMemory(lane->index);
                Close(batch, *lane);
            }
        }
    }
    CarryAlone(batch, worker);
}

void Schedule(std::span<const FilePair> files, const Key& key, Direction direction, const FileOptions& options,
              const BatchOptions& hooks) {
    if (!key) throw std::logic_error(detail::kMovedFromKey);
    if (files.empty()) return;
    const std::size_t wanted =
        std::min<std::size_t>(hooks.threads == 0 ? usable_cpus() : hooks.threads, files.size());
    BatchState batch(files, key, options, hooks, direction, wanted);
    // A thread's first touch of the C++ runtime's own per-thread data (its
    // exception state, at the first throw) allocates it where that runtime
    // was loaded at run time, as under Python, and the C library ends the
    // process when that finds no memory: no throw could report it. So each
    // thread touches it before its first file: this one now, the helpers
    // once all that can be had are started, in the room held back for them
    // meanwhile (threads that cannot start for that room are fewer threads,
    // which the batch takes in its stride). Then they start their work
    // together, so that the scheduling follows the threads there are, not
    // those asked for.
    TouchRuntimeThreadData();
    enum : int { kStarting, kReady, kGo };
    detail::Gate<int> phase(kStarting);
    detail::Gate<std::size_t> readied(0);
    const auto work = [&batch] {
        Worker worker;
        batch.paired ? CarryPaired(batch, worker) : CarryAlone(batch, worker);
    };
    const auto helper = [&phase, &readied, &work] {
        phase.WaitWhile(kStarting);
        TouchRuntimeThreadData();
        readied.Add(1);
        phase.WaitWhile(kReady);
        work();
    };
    std::vector<std::thread> helpers;
    {
        const HeldRoom room(kThreadRoomBytes);
        std::size_t startable = room.held() ? wanted : 1;
        try {
            helpers.reserve(startable - 1);  // so that starting one never allocates beside its own
        } catch (const std::bad_alloc&) {
            startable = 1;
        }
        for (std::size_t i = 1; i < startable; ++i) {
            try {
                helpers.emplace_back(helper);
            } catch (const std::exception&) {
                break;  // fewer threads, the same work
            }
        }
    }
    phase.Set(kReady);
    readied.WaitUntilAtLeast(helpers.size());
    // With no more files than threads each takes one through the pump,
    // exactly as with pairing off.
    batch.paired = hooks.pairing && files.size() > helpers.size() + 1;
    batch.threads = helpers.size() + 1;
    batch.workers = batch.threads;
    // With no more than a thread's worth beyond two a thread, the pool from
    // the start: pairs that took them all would end together and leave the
    // rest alone.
    batch.pooled = files.size() <= 3 * batch.threads;
    phase.Set(kGo);
    work();
    for (auto& t : helpers) t.join();
    CarryLeft(batch);
    {
        // The failures whose errors could not be made for want of memory
        // when their files ended; if they cannot be now, the call fails so.
        std::lock_guard lock(batch.overMutex);
        batch.Tell();
        if (batch.told < files.size()) throw std::bad_alloc();
    }
    if (batch.unexpected) std::rethrow_exception(batch.unexpected);

    std::vector<FileFailure> failed;
    for (std::size_t i = 0; i < files.size(); ++i)
        if (batch.failures[i]) failed.push_back({i, std::move(*batch.failures[i])});
    if (!failed.empty()) throw FilesError(std::move(failed));
}

// What a failure says after the batch's own "veltrano: ": the standard
// library's what() adds "filesystem error: " before the failure's own
// "veltrano: ", and neither needs saying twice.
std::string_view WithoutPrefixes(std::string_view what) {
    for (const std::string_view prefix : {"filesystem error: ", "veltrano: "})
        if (what.starts_with(prefix)) what.remove_prefix(prefix.size());
    return what;
}

std::string Describe(const std::vector<FileFailure>& failures) {
    std::string text = "veltrano: " + std::to_string(failures.size()) +
                       (failures.size() == 1 ? " file failed" : " files failed");
    if (!failures.empty()) {
        text += ", the first: ";
        text += WithoutPrefixes(failures.front().error.what());
    }
    return text;
}

}  // namespace

FilesError::FilesError(std::vector<FileFailure> failures)
    : std::runtime_error(Describe(failures)),
      failures_(std::make_shared<const std::vector<FileFailure>>(std::move(failures))) {}

FilesError::FilesError(const std::string& what, std::vector<FileFailure> failures)
    : std::runtime_error(what),
      failures_(std::make_shared<const std::vector<FileFailure>>(std::move(failures))) {}

void transform_files(std::span<const FilePair> files, KeyRef key, Direction direction,
                     const FileOptions& options, const BatchOptions& batch) {
    // Raw bytes are set up once, into a Key for the whole batch, before any
    // file is looked at.
    if (const Key* prepared = detail::KeyAccess::prepared(key)) {
        Schedule(files, *prepared, direction, options, batch);
        return;
    }
    Schedule(files, Key(detail::KeyAccess::bytes(key)), direction, options, batch);
}

void encrypt_files(std::span<const FilePair> files, KeyRef key, const FileOptions& options,
                   unsigned threads) {
    transform_files(files, key, Direction::encrypt, options, {.threads = threads});
}

void decrypt_files(std::span<const FilePair> files, KeyRef key, const FileOptions& options,
                   unsigned threads) {
    transform_files(files, key, Direction::decrypt, options, {.threads = threads});
}

}  // namespace veltrano
