// The batch file helpers, the one batch scheduler: the command hands every
// file it writes atomically here, one file too. Many files under one
// prepared key on several threads. With more files than threads each
// thread moves two on at once, so that one stream's dependent steps fill
// the gaps in the other's; with no more, each thread takes one through the
// pump, whose reader and writer overlap its reads and writes with the
// transform, since a pair on one core runs at about 1.6 times one stream,
// not twice.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "file_support.h"
#include "gate.h"
#include "key_access.h"
#include "memory.h"
#include "veltrano.hpp"

namespace veltrano {
namespace {

namespace fs = std::filesystem;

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
constexpr std::size_t kPairBlockBytes = kSecondOffset + kPieceBytes;

// The batch's shared state: the next file to take, each file's failure
// (written only by the thread that took it), and which are over, for the
// callback's order.
struct BatchState {
    BatchState(std::span<const FilePair> list, const Key& k, const FileOptions& o,
               const BatchOptions& h, Direction d)
        : files(list), key(k), options(o), hooks(h), direction(d), failures(list.size()),
          over(list.size(), false) {}

    std::span<const FilePair> files;
    const Key& key;
    FileOptions options;
    const BatchOptions& hooks;
    Direction direction;
    bool paired = false;  // set before any thread takes a file
    std::atomic<std::size_t> next{0};
    std::vector<std::optional<FileError>> failures;
    std::exception_ptr unexpected;  // a bug, or the callback's exception: rethrown
    std::atomic<bool> hasUnexpected{false};

    std::mutex overMutex;
    std::vector<bool> over;  // under overMutex
    std::size_t told = 0;    // under overMutex: the files before it are told
    bool callbackThrew = false;

    std::optional<std::size_t> Take() {
        const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
        if (index >= files.size()) return std::nullopt;
        return index;
    }

    void Unexpected(std::exception_ptr e) {
        if (!hasUnexpected.exchange(true)) unexpected = std::move(e);
    }

    // The file is over, done or failed. Failures go to the callback in the
    // order of the list, each once every file before it is over.
    void Over(std::size_t index) {
        std::lock_guard lock(overMutex);
        over[index] = true;
        for (; told < files.size() && over[told]; ++told) {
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

FileError OutOfMemory(const FilePair& pair) {
    return FileError(FileError::Reason::no_memory, pair.first, pair.second,
                     std::make_error_code(std::errc::not_enough_memory));
}

// One of a thread's places: the file it has, its stream and its bytes.
struct Lane {
    std::size_t index = 0;
    std::optional<detail::FileJob> job;
    std::optional<Stream> stream;
    std::span<std::byte> piece;
};

// Runs step for the lane's file; on failure records it, drops the file
// (which removes its temporary), and returns false: the file is over.
template <typename Step>
bool Attempt(BatchState& batch, Lane& lane, Step step) {
    const FilePair& pair = batch.files[lane.index];
    try {
        step();
        return true;
    } catch (const FileError& e) {
        batch.failures[lane.index].emplace(e);
    } catch (const std::bad_alloc&) {
        batch.failures[lane.index].emplace(OutOfMemory(pair));
    } catch (...) {
        // A fault of the library's, rethrown at the end: for the callback
        // the file failed as a write does.
        batch.Unexpected(std::current_exception());
        batch.failures[lane.index].emplace(FileError::Reason::write, pair.first, pair.second,
                                           std::make_error_code(std::errc::io_error));
    }
    lane.job.reset();
    lane.stream.reset();
    batch.Over(lane.index);
    return false;
}

// The lane's next bytes, taking new files as earlier ones end; 0 when no
// file is left for it.
std::size_t Fill(BatchState& batch, Lane& lane) {
    for (;;) {
        if (!lane.job) {
            const auto index = batch.Take();
            if (!index) return 0;
            lane.index = *index;
            const FilePair& pair = batch.files[lane.index];
            if (!Attempt(batch, lane, [&] {
                    lane.stream.emplace(batch.key);
                    lane.job.emplace(pair.first, pair.second, batch.options, batch.hooks.observer);
                }))
                continue;
        }
        std::size_t n = 0;
        if (!Attempt(batch, lane, [&] { n = lane.job->read(lane.piece); })) continue;
        if (n > 0) return n;
        if (Attempt(batch, lane, [&] { lane.job->commit(); })) {
            lane.job.reset();
            lane.stream.reset();
            batch.Over(lane.index);
        }
    }
}

// The lane's transformed bytes to its output, counted once written.
void Write(BatchState& batch, Lane& lane, std::span<const std::byte> data) {
    if (Attempt(batch, lane, [&] { lane.job->write(data); }) && batch.hooks.progress)
        batch.hooks.progress->fetch_add(data.size(), std::memory_order_relaxed);
}

// A thread's share when each file has a thread to itself: every file it
// takes goes through the pump, with a reader and a writer beside it, as
// fast as one file goes alone.
void CarryAlone(BatchState& batch) noexcept {
    Lane lane;
    while (const auto index = batch.Take()) {
        lane.index = *index;
        const FilePair& pair = batch.files[lane.index];
        if (Attempt(batch, lane, [&] {
                lane.stream.emplace(batch.key);
                lane.job.emplace(pair.first, pair.second, batch.options, batch.hooks.observer);
                lane.job->Carry(*lane.stream, batch.direction, batch.hooks.progress);
                lane.job->commit();
            })) {
            lane.job.reset();
            lane.stream.reset();
            batch.Over(lane.index);
        }
    }
}

// A thread's share when there are more files than threads: two files at a
// time, moved on together, until none is left.
void CarryPaired(BatchState& batch) noexcept {
    std::byte* block = static_cast<std::byte*>(AllocateBlock(kPairBlockBytes));
    if (block == nullptr) return;  // the other threads, or the caller, take the files
    Lane lanes[2];
    lanes[0].piece = {block, kPieceBytes};
    lanes[1].piece = {block + kSecondOffset, kPieceBytes};
    Lane& a = lanes[0];
    Lane& b = lanes[1];
    for (;;) {
        const std::size_t na = Fill(batch, a);
        const std::size_t nb = Fill(batch, b);
        if (na == 0 && nb == 0) break;
        const std::span<std::byte> da = a.piece.first(na), db = b.piece.first(nb);
        if (na > 0 && nb > 0) {
            // Neither can fail: both streams are live and distinct.
            transform_together(*a.stream, da, *b.stream, db, batch.direction);
        } else {
            Lane& only = na > 0 ? a : b;
            only.stream->transform(only.piece.first(na + nb), batch.direction);
        }
        if (na > 0) Write(batch, a, da);
        if (nb > 0) Write(batch, b, db);
    }
    ReleaseSecretBlock(block, kPairBlockBytes);
}

void Schedule(std::span<const FilePair> files, const Key& key, Direction direction, const FileOptions& options,
              const BatchOptions& hooks) {
    if (!key) throw std::logic_error("veltrano: use of a moved-from key");
    if (files.empty()) return;
    BatchState batch(files, key, options, hooks, direction);
    const std::size_t wanted =
        std::min<std::size_t>(hooks.threads == 0 ? usable_cpus() : hooks.threads, files.size());
    // The helpers wait until all that can be had are started, so that the
    // pairing follows the threads there are, not those asked for.
    detail::Gate<bool> go(false);
    const auto work = [&batch] { batch.paired ? CarryPaired(batch) : CarryAlone(batch); };
    const auto helper = [&go, &work] {
        go.WaitWhile(false);
        work();
    };
    std::vector<std::thread> helpers;
    for (std::size_t i = 1; i < wanted; ++i) {
        try {
            helpers.emplace_back(helper);
        } catch (const std::exception&) {
            break;  // fewer threads, the same work
        }
    }
    batch.paired = hooks.pairing && files.size() > helpers.size() + 1;
    go.Set(true);
    work();
    for (auto& t : helpers) t.join();
    // Files no thread could take for want of memory.
    for (std::size_t i = batch.next.load(); i < files.size(); ++i) {
        batch.failures[i].emplace(OutOfMemory(files[i]));
        batch.Over(i);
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
