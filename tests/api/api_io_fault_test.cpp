// I/O faults under the file exports, before and while they run: a full
// device, read errors, the file size limit, inputs that end early, are
// truncated or unlinked mid-run, and an output directory removed mid-run.
// Each row gives its code, leaves the input as it was (or as the row left
// it), leaves the output as documented, and releases every block wiped.
#include <gtest/gtest.h>

#ifdef __linux__

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "one_shot.h"
#include "support.h"
#include "veltrano.h"

namespace {

namespace fs = std::filesystem;
using veltrano::test::AllocTracker;
using veltrano::test::Bytes;
using veltrano::test::OneShot;

const Bytes kKey = veltrano::test::FromString("fault key");
constexpr std::int32_t kKeyLength = 9;

Bytes Head(const Bytes& bytes, std::size_t n) { return Bytes(bytes.begin(), bytes.begin() + n); }

// Reads what the library writes into a FIFO, on a thread of its own. The
// read end is open before the call, so the library's open never waits, and
// a call that never opens it cannot hang the test.
class FifoReader {
public:
    // atFirstBytes runs once, as soon as the first bytes have come.
    FifoReader(const std::string& path, std::function<void()> atFirstBytes) {
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
        fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        EXPECT_GE(fd_, 0);
        thread_ = std::thread([this, atFirstBytes] {
            bool sawWriter = false;
            std::uint8_t chunk[4096];
            for (;;) {
                const ssize_t n = read(fd_, chunk, sizeof chunk);
                if (n > 0) {
                    if (bytes_.empty() && atFirstBytes) atFirstBytes();
                    bytes_.insert(bytes_.end(), chunk, chunk + n);
                    sawWriter = true;
                } else if (n < 0 && errno == EAGAIN) {
                    sawWriter = true;  // a writer is there, with nothing yet
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                } else if (sawWriter || callDone_) {
                    return;  // the writer closed, or never came
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        });
    }
    // Call once the library has returned: everything it wrote.
    Bytes Finish() {
        callDone_ = true;
        thread_.join();
        close(fd_);
        return bytes_;
    }

private:
    int fd_ = -1;
    std::atomic<bool> callDone_{false};
    Bytes bytes_;
    std::thread thread_;
};

// Feeds a FIFO that the library reads: first, then between() (the library
// has taken all of first but what the pipe holds), then second, then
// closes. It gives up when the library never opens the FIFO.
class FifoWriter {
public:
    FifoWriter(const std::string& path, Bytes first, std::function<void()> between, Bytes second) {
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
        thread_ = std::thread([=, this] {
            int fd = -1;
            while ((fd = open(path.c_str(), O_WRONLY | O_NONBLOCK)) < 0) {
                if (callDone_) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            fcntl(fd, F_SETFL, 0);  // blocking writes from here
            if (WriteAll(fd, first)) {
                if (between) between();
                WriteAll(fd, second);
            }
            close(fd);
        });
    }
    void Finish() {
        callDone_ = true;
        thread_.join();
    }

private:
    static bool WriteAll(int fd, const Bytes& bytes) {
        for (std::size_t at = 0; at < bytes.size();) {
            const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
            if (n <= 0) return false;  // the reader went away
            at += static_cast<std::size_t>(n);
        }
        return true;
    }
    std::atomic<bool> callDone_{false};
    std::thread thread_;
};

// Writes past this many bytes of any file fail with EFBIG while it lives.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, SIG_IGN);  // the write fails instead of killing us
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, SIG_DFL);
    }

private:
    rlimit saved_{};
};

class IoFaults : public testing::Test {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);  // a FIFO's reader may leave early
        veltrano::test::WriteFile(in, data);
    }
    void TearDown() override { signal(SIGPIPE, SIG_DFL); }

    veltrano::test::TempDir dir;
    std::string in = dir.Path("in.bin");
    std::string out = dir.Path("out.bin");
    // Long enough that a truncation well inside it comes after everything
    // the pipe and the stdio buffers can hold.
    const Bytes data = veltrano::test::PatternBytes(1'200'003, 4);
};

TEST_F(IoFaults, EachGivesItsCodeAndLeavesWhatIsDocumented) {
    constexpr std::size_t kSizeLimit = 100'003;
    constexpr std::size_t kTruncatedTo = 700'001;  // not a whole block
    constexpr std::size_t kFedBytes = 10'001;
    const std::string fifo = dir.Path("fifo");
    const std::string subdir = dir.Path("subdir");
    const std::string outInSubdir = subdir + "/out.bin";

    // What a row leaves behind; no output means no file at the output path.
    struct Result {
        std::int32_t code;
        std::optional<Bytes> output;
    };
    struct Row {
        const char* what;
        bool encrypt;
        std::function<Result()> run;
        std::int32_t expected;
        std::optional<Bytes> output;  // what the output path holds afterwards
        std::optional<Bytes> input;   // what the input path holds afterwards
    };
    auto call = [](bool encrypt, const std::string& from, const std::string& to) {
        const auto f = encrypt ? Veltrano_FileEncryption : Veltrano_FileDecryption;
        return f(from.c_str(), to.c_str(), kKey.data(), kKeyLength);
    };
    auto outputAt = [](const std::string& path) -> std::optional<Bytes> {
        if (!fs::exists(path)) return std::nullopt;
        return veltrano::test::ReadFile(path);
    };

    const Bytes encrypted = OneShot(kKey, data);
    const Bytes decrypted = OneShot(kKey, data, false);
    const Bytes fed = Head(data, kFedBytes);
    const Row rows[] = {
        {"no space on the output device", true,
         [&] { return Result{call(true, in, "/dev/full"), std::nullopt}; },
         VELTRANO_FILE_IO_FAILED, std::nullopt, data},
        {"no space on the output device, decrypting", false,
         [&] { return Result{call(false, in, "/dev/full"), std::nullopt}; },
         VELTRANO_FILE_IO_FAILED, std::nullopt, data},
        {"a read error at the first byte", true,
         [&] { return Result{call(true, "/proc/self/mem", out), outputAt(out)}; },
         VELTRANO_FILE_IO_FAILED, Bytes{}, data},
        {"the output reaches the file size limit", true,
         [&] {
             std::int32_t code;
             {
                 FileSizeLimit limit(kSizeLimit);
                 code = call(true, in, out);
             }
             return Result{code, outputAt(out)};
         },
         VELTRANO_FILE_IO_FAILED, Head(encrypted, kSizeLimit), data},
        // An older, longer output is written over in place: what it held
        // beyond the bytes written goes, on failure as on success.
        {"the file size limit, over a longer old output", true,
         [&] {
             veltrano::test::WriteFile(out, Bytes(data.size() + 5000, 0x5a));
             std::int32_t code;
             {
                 FileSizeLimit limit(kSizeLimit);
                 code = call(true, in, out);
             }
             return Result{code, outputAt(out)};
         },
         VELTRANO_FILE_IO_FAILED, Head(encrypted, kSizeLimit), data},
        // Nothing was written: an old output, which may be the input under
        // a name no check sees, stays as it was.
        {"key setup fails over an old output", true,
         [&] {
             veltrano::test::WriteFile(out, Bytes(data.size() + 5000, 0x5a));
             return Result{Veltrano_FileEncryption(in.c_str(), out.c_str(), kKey.data(), 0), outputAt(out)};
         },
         VELTRANO_FILE_KEY_SETUP_FAILED, Bytes(data.size() + 5000, 0x5a), data},
        {"a FIFO input whose writer stops early", false,
         [&] {
             FifoWriter writer(fifo, fed, nullptr, {});
             const std::int32_t code = call(false, fifo, out);
             writer.Finish();
             return Result{code, outputAt(out)};
         },
         VELTRANO_OK, OneShot(kKey, fed, false), data},
        {"the input truncated while it is read", true,
         [&] {
             FifoReader reader(fifo, [&] { fs::resize_file(in, kTruncatedTo); });
             const std::int32_t code = call(true, in, fifo);
             return Result{code, reader.Finish()};
         },
         VELTRANO_OK, Head(encrypted, kTruncatedTo), Head(data, kTruncatedTo)},
        {"the input unlinked while it is read", false,
         [&] {
             FifoReader reader(fifo, [&] { fs::remove(in); });
             const std::int32_t code = call(false, in, fifo);
             return Result{code, reader.Finish()};
         },
         VELTRANO_OK, decrypted, std::nullopt},
        {"the output's directory removed while it is written", true,
         [&] {
             fs::create_directory(subdir);
             // Once the library has taken 256 KiB, a flushed output exists.
             FifoWriter writer(
                 fifo, Head(data, 256 * 1024),
                 [&] {
                     fs::remove(outInSubdir);
                     fs::remove(subdir);
                 },
                 Bytes(data.begin() + 256 * 1024, data.end()));
             const std::int32_t code = call(true, fifo, outInSubdir);
             writer.Finish();
             EXPECT_FALSE(fs::exists(subdir));
             return Result{code, outputAt(outInSubdir)};
         },
         VELTRANO_OK, std::nullopt, data},
    };

    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        veltrano::test::WriteFile(in, data);
        fs::remove(out);
        fs::remove(fifo);
        Result result;
        {
            AllocTracker tracker;
            result = row.run();
            // Every path, the failing ones too, wipes what it releases.
            EXPECT_EQ(tracker.liveBlocks(), 0u);
            EXPECT_EQ(tracker.dirtyReleases(), 0u);
            EXPECT_EQ(tracker.badReleases(), 0u);
        }
        EXPECT_EQ(result.code, row.expected);
        EXPECT_EQ(result.output.has_value(), row.output.has_value());
        if (result.output && row.output) {
            EXPECT_EQ(result.output->size(), row.output->size());
            EXPECT_TRUE(*result.output == *row.output);
        }
        EXPECT_EQ(outputAt(in).has_value(), row.input.has_value());
        if (row.input && fs::exists(in)) {
            EXPECT_TRUE(veltrano::test::ReadFile(in) == *row.input);
        }
    }
}

}  // namespace

#endif  // __linux__
