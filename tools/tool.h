// The veltrano command's parts: key sources, safe outputs, the pipeline
// that carries a file through a key stream, progress, and signal cleanup.
#ifndef VELTRANO_TOOLS_TOOL_H
#define VELTRANO_TOOLS_TOOL_H

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "veltrano.hpp"

namespace tool {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Keys longer than this are refused; it bounds what a key source may read.
inline constexpr std::size_t kMaxKeyBytes = std::size_t{1} << 20;

// A failure with the message to print after "veltrano: " and the exit code.
class Error : public std::runtime_error {
public:
    Error(int exitCode, const std::string& message)
        : std::runtime_error(message), exitCode_(exitCode) {}
    int exitCode() const { return exitCode_; }

private:
    int exitCode_;
};

// "cannot <what> 'path': <strerror(error)>", an operation failure.
[[noreturn]] void Fail(const std::string& what, const std::string& path, int error);
[[noreturn]] void Usage(const std::string& message);

// Gives each of descriptors 0 to 2 that is closed at start-up /dev/null, so
// that no file the command opens takes its number; call first thing.
void ReserveStandardStreams();
// Fails (EBADF) when fd was one of those closed standard streams.
void RequireStandardStream(int fd, const std::string& name);

// No core file and no other process's view of this one's memory: the key
// and plaintext stay inside. Call first thing.
void KeepSecretsInProcess();
// Keeps the bytes out of swap where the limits allow it; silently not where
// they do not.
void KeepInMemory(const void* data, std::size_t size);

// A file descriptor, closed at the end of its scope unless only borrowed.
class Fd {
public:
    explicit Fd(int fd, bool owned = true) : fd_(fd), owned_(owned) {}
    ~Fd();
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
    bool owned_;
};

// Bytes on the heap that are wiped before they are freed.
class SecretBuffer {
public:
    explicit SecretBuffer(std::size_t capacity);
    ~SecretBuffer();
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    std::byte* data() const { return data_.get(); }
    std::size_t capacity() const { return capacity_; }
    std::size_t size = 0;
    std::span<const std::byte> bytes() const { return {data_.get(), size}; }

private:
    std::unique_ptr<std::byte[]> data_;
    std::size_t capacity_;
};

// Key sources. Each refuses an empty key and one above kMaxKeyBytes (usage
// errors) and reads no more than one byte past the limit.
// A key file's every failure is a usage error that names it; "-" is
// standard input.
std::unique_ptr<SecretBuffer> KeyFromFile(const std::string& path);
std::unique_ptr<SecretBuffer> KeyFromEnvironment(const std::string& name);
// Asks on the controlling terminal with echo off; twice when confirm is set.
std::unique_ptr<SecretBuffer> KeyFromPrompt(bool confirm);

// Blocks the terminating signals in every thread (call before starting any)
// and starts the thread that, on one of them, removes registered files,
// rewinds a redirected standard output and restores the terminal, then ends
// the process by that signal. A signal ignored at start-up (nohup, a
// background job of a script) stays ignored.
void StartSignalWatcher();
// Registers the temporaries of file outputs; its lock keeps the watcher out
// while a file changes hands.
veltrano::AtomicFile::Observer& TemporaryCleanup();
// Standard output is cut back to offset if the run is ended by a signal.
void RegisterOutputRewind(int fd, off_t offset);
void UnregisterOutputRewind();
// Cuts the file back to offset and puts the position there.
void CutBack(int fd, off_t offset);
void RegisterTerminal(int fd);  // its state now is restored
void UnregisterTerminal();

// Where a job writes: standard output, an existing device or pipe written in
// place, or a new file that replaces the target only on Commit. Without
// Commit nothing is left: no file, and a standard output that is a regular
// file is cut back to where the run began.
class Output {
public:
    struct Options {
        bool force;           // an existing regular file may be replaced
        bool refuseTerminal;  // ciphertext never goes to a terminal
        bool sync;            // a new file is on disk before it is named
    };
    // Checks the target against the input (an open descriptor) and the
    // options, and opens what the job writes to. Throws Error.
    Output(const std::string& target, int input, const Options& options);
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    int fd() const { return file_ ? file_->fd() : fd_; }
    const std::string& name() const { return name_; }  // for messages
    void Commit();

private:
    void OpenStandardOutput(const struct stat* input, const Options& options);
    std::string name_;
    std::optional<veltrano::AtomicFile> file_;
    bool ownsFd_ = false;
    bool committed_ = false;
    off_t rewindTo_ = -1;  // standard output, a regular file: where the run began
    int fd_ = -1;
};

// Shared count of bytes written, for the progress line.
struct Progress {
    std::atomic<std::uint64_t> done{0};
};

// The CPUs this process may run on.
unsigned UsableCores();

// Carries everything from inFd through the stream to outFd, reading,
// transforming and writing at the same time. Throws Error; wipes its buffers.
void Pump(int inFd, const std::string& inName, int outFd, const std::string& outName,
          veltrano::Stream& stream, bool encrypting, Progress& progress);

// Draws a progress line on stderr while alive.
class ProgressLine {
public:
    // total 0: unknown.
    ProgressLine(Progress& progress, std::uint64_t total);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The line itself: a bar, the percentage, done of total, rate and ETA, fitted
// into width columns; what does not fit is left out, the bar first.
std::string FormatProgress(std::uint64_t done, std::uint64_t total, double seconds, int width);

// Prints "veltrano: message" on its own line of stderr, clearing the
// progress line first; every message of the command goes through it.
void Say(const std::string& message);

}  // namespace tool

#endif
