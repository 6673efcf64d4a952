// transform_stream: one stream from a descriptor to a descriptor, on its
// three threads, on two CPUs on two and on one CPU in one; the bytes of the one-shot call from
// wherever the input stands, and errors that name the end that failed.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "one_shot.h"
#include "support_process.h"
#include "veltrano.hpp"

namespace {

using veltrano::test::Bytes;
using veltrano::test::OneShot;
using Reason = veltrano::FileError::Reason;

const std::string kKeyText = "stream key";
const Bytes kKey = veltrano::test::FromString(kKeyText);

constexpr std::size_t kRing = std::size_t{2} << 20;  // the pump's ring: 8 buffers of 256 KiB

// Collects what a pipe's read end gives, on a thread of its own; `first`
// runs once the first bytes are in, while the pump still waits to write.
class PipeReader {
public:
    explicit PipeReader(std::function<void()> first = {}) {
        if (pipe2(fds_, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
        thread_ = std::thread([this, first = std::move(first)] {
            std::uint8_t piece[4096];
            for (ssize_t n; (n = read(fds_[0], piece, sizeof piece)) > 0;) {
                if (bytes_.empty() && first) first();
                bytes_.insert(bytes_.end(), piece, piece + n);
            }
        });
    }
    ~PipeReader() {
        CloseWriteEnd();
        if (thread_.joinable()) thread_.join();
        close(fds_[0]);
    }
    int fd() const { return fds_[1]; }
    // Everything written, once the pump is done with the pipe.
    const Bytes& Take() {
        CloseWriteEnd();
        thread_.join();
        return bytes_;
    }

private:
    void CloseWriteEnd() {
        if (fds_[1] >= 0) close(fds_[1]);
        fds_[1] = -1;
    }
    int fds_[2] = {-1, -1};
    Bytes bytes_;
    std::thread thread_;
};

// Writes data into a pipe in uneven pieces on a thread of its own, so the
// pump reads it in short reads; with `hold`, the write end stays open after
// the data until Release, and the pipe then goes quiet without ending.
class PipeWriter {
public:
    PipeWriter(Bytes data, bool hold) : data_(std::move(data)) {
        if (pipe2(fds_, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
        if (!hold) released_ = true;
        thread_ = std::thread([this] {
            for (std::size_t at = 0, piece = 1; at < data_.size(); at += piece, piece = piece * 3 % 70'001 + 1) {
                piece = std::min(piece, data_.size() - at);
                if (write(fds_[1], data_.data() + at, piece) != static_cast<ssize_t>(piece)) break;
            }
            released_.wait(false);
            close(fds_[1]);
        });
    }
    // A write that waits on a reader that stopped reading fails (EPIPE).
    ~PipeWriter() {
        Release();
        close(fds_[0]);
        thread_.join();
    }
    int fd() const { return fds_[0]; }
    void Release() {
        released_ = true;
        released_.notify_one();
    }

private:
    Bytes data_;
    int fds_[2] = {-1, -1};
    std::atomic<bool> released_{false};
    std::thread thread_;
};

// In a child: this process on `count` of the CPUs it may use, the one it
// runs on first; the pump takes its shape from their number.
bool OnCpus(int count) {
    cpu_set_t allowed, some;
    CPU_ZERO(&some);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
    const int first = sched_getcpu();
    CPU_SET(first, &some);
    for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&some) < count; ++cpu)
        if (cpu != first && CPU_ISSET(cpu, &allowed)) CPU_SET(cpu, &some);
    return sched_setaffinity(0, sizeof some, &some) == 0 && veltrano::usable_cpus() == static_cast<unsigned>(count);
}

int OpenFile(const std::string& path, const Bytes& data) {
    veltrano::test::WriteFile(path, data);
    return open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

Bytes Slice(const Bytes& bytes, std::size_t from) { return Bytes(bytes.begin() + static_cast<long>(from), bytes.end()); }

// One row: an input of `size` bytes, of which the stream already moved over
// `skip` (read and transformed before the call, as a header would be),
// carried from a file or a pipe into a file or a pipe. "" when all is well,
// else what went wrong, so that a child on one CPU can say it too.
struct Row {
    std::size_t size, skip;
    bool fromPipe, toPipe;
};

std::string Carry(const Row& row, const veltrano::test::TempDir& dir) {
    const Bytes data = veltrano::test::PatternBytes(row.size, static_cast<std::uint32_t>(row.size));
    veltrano::Stream stream(kKeyText);
    std::vector<std::byte> head(row.skip);
    std::transform(data.begin(), data.begin() + static_cast<long>(row.skip), head.begin(),
                   [](std::uint8_t b) { return std::byte{b}; });
    stream.encrypt(head);

    std::optional<PipeWriter> writer;
    int in = -1;
    if (row.fromPipe) {
        writer.emplace(Slice(data, row.skip), false);
        in = writer->fd();
    } else {
        in = OpenFile(dir.Path("in"), data);
        if (lseek(in, static_cast<off_t>(row.skip), SEEK_SET) < 0) return "cannot seek";
    }
    std::optional<PipeReader> reader;
    int out = -1;
    if (row.toPipe) {
        reader.emplace();
        out = reader->fd();
    } else {
        out = open(dir.Path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    std::atomic<std::uint64_t> progress{0};
    const std::uint64_t carried =
        veltrano::transform_stream(in, out, stream, veltrano::Direction::encrypt, {.progress = &progress});
    if (!row.fromPipe) close(in);
    const Bytes written = row.toPipe ? reader->Take() : veltrano::test::ReadFile(dir.Path("out"));
    if (!row.toPipe) close(out);
    const std::size_t rest = row.size - row.skip;
    if (carried != rest) return "carried " + std::to_string(carried) + " bytes";
    if (progress.load() != rest) return "progress " + std::to_string(progress.load());
    if (written != Slice(OneShot(kKey, data), row.skip)) return "not the one-shot bytes";
    // The stream moved on by exactly the bytes carried.
    std::vector<std::byte> next(1, std::byte{0x5a});
    stream.encrypt(next);
    Bytes longer = data;
    longer.push_back(0x5a);
    if (std::to_integer<std::uint8_t>(next[0]) != OneShot(kKey, longer).back()) return "the stream is not where it should be";
    return "";
}

const Row kRows[] = {
    {0, 0, false, false},
    {1, 0, false, true},
    {70'001, 0, true, false},
    {kRing + 3, 0, false, false},  // round the ring
    {kRing + 3, 0, true, true},
    {3 * kRing + 1001, 1001, false, true},  // from where the input stands, the stream moved on
    {300'007, 5, true, false},
};

TEST(TransformStream, GivesTheOneShotBytesFromWhereTheInputStands) {
    veltrano::test::TempDir dir;
    for (std::size_t i = 0; i < std::size(kRows); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        EXPECT_EQ(Carry(kRows[i], dir), "");
    }
}

// On one CPU one thread does all three in turn, and on two one thread reads
// and writes a regular input beside the transform: the same bytes. The
// child says which row failed.
TEST(TransformStream, GivesTheSameBytesOnOneCpuOrTwo) {
    veltrano::test::TempDir dir;
    for (const int cpus : {1, 2}) {
        SCOPED_TRACE(testing::Message() << cpus << " CPUs");
        const int result = veltrano::test::InChild([&] {
            if (!OnCpus(cpus)) return 90;
            for (std::size_t i = 0; i < std::size(kRows); ++i)
                if (!Carry(kRows[i], dir).empty()) return static_cast<int>(i) + 1;
            return 0;
        });
        if (result == 90 && cpus > 1) {
            std::cout << "skipped: this process may not run on " << cpus << " CPUs\n";
            continue;
        }
        EXPECT_EQ(result, 0) << "90: cannot run on one CPU; else the row, from 1";
    }
}

// A failed write names the output, a failed read the input, with the
// system's code. The write fails while the reader waits on a pipe that is
// quiet but open: the wait ends and the call returns, threaded or not.
TEST(TransformStream, ErrorsNameTheEndThatFailed) {
    veltrano::test::TempDir dir;
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0) GTEST_SKIP() << "no /dev/full here";
    const int directory = open(dir.Path("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const int cpus : {0, 1, 2}) {  // 0: as many as the test may use
        SCOPED_TRACE(testing::Message() << (cpus == 0 ? "threaded" : cpus == 1 ? "one CPU" : "two CPUs"));
        // 0 when every case failed as it should; else the case, from 1.
        const int result = veltrano::test::InChild([&] {
            alarm(60);  // a pump that never returns ends the child, not the test run
            std::signal(SIGPIPE, SIG_IGN);
            if (cpus > 0 && !OnCpus(cpus)) return 90;
            const auto fails = [&](int in, int out, Reason reason, const char* name, int code) {
                veltrano::Stream stream(kKeyText);
                try {
                    veltrano::transform_stream(in, out, stream, veltrano::Direction::decrypt,
                                               {.input = "the input", .output = "the output"});
                } catch (const veltrano::FileError& e) {
                    return e.reason() == reason && e.path1() == name && e.code().value() == code;
                }
                return false;
            };
            // Half the ring: the writer starts on its first buffers, and the
            // reader waits for the next.
            PipeWriter quiet(veltrano::test::PatternBytes(kRing / 2 + 1000, 1), true);
            if (!fails(quiet.fd(), full, Reason::write, "the output", ENOSPC)) return 1;
            quiet.Release();
            const int in = OpenFile(dir.Path("in"), veltrano::test::PatternBytes(10, 2));
            if (!fails(in, full, Reason::write, "the output", ENOSPC)) return 2;
            PipeReader sink;
            if (!fails(directory, sink.fd(), Reason::read, "the input", EISDIR)) return 3;
            return 0;
        });
        if (result == 90 && cpus > 1) {
            std::cout << "skipped: this process may not run on " << cpus << " CPUs\n";
            continue;
        }
        EXPECT_EQ(result, 0) << "the case that failed, from 1 (90: cannot run on the CPUs, 142: it hung)";
    }
    close(directory);
    close(full);
}

// A regular input that shrinks while it is read fails, as its bytes are no
// whole state of the file; one that grows is carried to its end, and the
// observer hears of it. The input changes once the output, a pipe, has its
// first bytes: the pump has then read at most its ring's worth, short of
// where the file is cut.
struct Warnings final : veltrano::AtomicFile::Observer {
    std::unique_lock<std::mutex> lock() override { return std::unique_lock(mutex); }
    void created(const std::filesystem::path&) override {}
    void removed(const std::filesystem::path&) override {}
    void warning(const std::filesystem::path& file, std::string_view what, std::error_code) override {
        told.push_back(file.string() + ": " + std::string(what));
    }
    std::mutex mutex;
    std::vector<std::string> told;
};

TEST(TransformStream, AnInputThatChangesSizeIsToldAndFailsWhenItShrank) {
    veltrano::test::TempDir dir;
    const std::string path = dir.Path("in");
    const Bytes data = veltrano::test::PatternBytes(kRing + kRing / 2, 4);
    for (const bool shrink : {true, false}) {
        SCOPED_TRACE(shrink ? "shrinks" : "grows");
        const int in = OpenFile(path, data);
        PipeReader reader([&] {
            if (shrink) {
                std::filesystem::resize_file(path, kRing + kRing / 4);
            } else {
                std::ofstream(path, std::ios::binary | std::ios::app) << std::string(1000, 'x');
            }
        });
        Warnings warnings;
        veltrano::Stream stream(kKeyText);
        std::optional<veltrano::FileError> error;
        try {
            veltrano::transform_stream(in, reader.fd(), stream, veltrano::Direction::encrypt,
                                       {.input = path, .observer = &warnings});
        } catch (const veltrano::FileError& e) {
            error = e;
        }
        close(in);
        const Bytes written = reader.Take();
        if (shrink) {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->reason(), Reason::shrank);
            EXPECT_EQ(error->code(), std::errc::io_error);
            EXPECT_EQ(error->path1(), path);
            EXPECT_TRUE(warnings.told.empty());
        } else {
            EXPECT_FALSE(error) << error->what();
            Bytes grown = data;
            grown.insert(grown.end(), 1000, 'x');
            EXPECT_EQ(written, OneShot(kKey, grown));
            EXPECT_EQ(warnings.told, std::vector<std::string>{path + ": file size changed while reading"});
        }
    }
}

TEST(TransformStream, AMovedFromStreamReadsNothing) {
    veltrano::test::TempDir dir;
    const int in = OpenFile(dir.Path("in"), Bytes(100, 1));
    veltrano::Stream stream(kKeyText);
    veltrano::Stream moved(std::move(stream));
    EXPECT_THROW(veltrano::transform_stream(in, in, stream, veltrano::Direction::encrypt), std::logic_error);
    EXPECT_EQ(lseek(in, 0, SEEK_CUR), 0);
    close(in);
}

}  // namespace
