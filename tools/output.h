// Where a job writes. Two kinds: a target written in place (standard
// output, an existing device or pipe), and a file replaced atomically, that
// takes the target's name only on Commit. Without Commit nothing is left:
// no file, and a standard output that is a regular file is cut back to
// where the run began.
#ifndef VELTRANO_TOOLS_OUTPUT_H
#define VELTRANO_TOOLS_OUTPUT_H

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "system/directories.h"
#include "veltrano.hpp"

#ifdef _WIN32
#include "win32/target_status.h"
#else
#include "posix/target_status.h"
#endif

namespace tool {

// The names a directory held when it was read, for the many jobs of a run
// into one directory (-O): a target it did not hold is a new file, without
// a look at the target's own name. Only as many as `most`: past that, and
// where the directory cannot be read, every target is looked at.
using veltrano::system::DirectoryNames;
DirectoryNames NamesIn(const std::string& directory, std::size_t most);

// What stands at an output's name, looked at once for a run, before the key
// is asked for: every step that asks (the terminal refusal, the name that
// messages give it, whether it is written in place, and Output::Open)
// takes this answer. The writer's own look at the name stays its own.
struct Target {
    bool standardOutput = false;  // any name of the open standard output
    // Written in place: standard output, or an existing device, FIFO or
    // socket (or a link to one). Anything else is a file, new or
    // replaced, through an AtomicFile.
    bool inPlace = false;
    TargetStatus status{};  // what the look saw that Open needs again
};
// With the names of its directory, whose entry the target's last part is,
// a target not among them is new without a look of its own.
Target LookAt(const std::string& target, const DirectoryNames* names = nullptr);

// Creates the directory and its missing parents, as mkdir -p does. Throws
// Error.
void MakeDirectories(const std::string& path);

class Output {
public:
    struct Options {
        bool force = false;           // an existing regular file may be replaced
        bool refuseTerminal = false;  // ciphertext never goes to a terminal
        bool sync = true;             // a new file is on disk before it is named
    };
    // Checks the target ("-": standard output), as LookAt found it,
    // against the input (an open descriptor) and the options, and opens
    // what the job writes to. Throws Error, or veltrano::FileError from the
    // AtomicFile.
    static std::unique_ptr<Output> Open(const std::string& target, const Target& looked, int input,
                                        const Options& options);

    virtual ~Output() = default;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    virtual int fd() const = 0;
    const std::string& name() const { return name_; }  // for messages
    // Writes to it may wait for a reader (a pipe, a terminal, a device).
    virtual bool inPlace() const = 0;
    virtual void Commit() = 0;

protected:
    explicit Output(std::string name) : name_(std::move(name)) {}

private:
    std::string name_;
};

// Standard output, or a device or pipe opened by name: there is nothing to
// replace, so the bytes go straight there.
class WrittenInPlace final : public Output {
public:
    static std::unique_ptr<WrittenInPlace> StandardOutput(int input, const Options& options);
    // target names a device, FIFO or socket (on Windows NUL, CON, COM1, ...).
    static std::unique_ptr<WrittenInPlace> Device(const std::string& target, const Target& looked, int input,
                                                  const Options& options);
    ~WrittenInPlace() override;

    int fd() const override { return fd_; }
    bool inPlace() const override { return true; }
    // Closes a device or pipe it opened, reporting a late write error; keeps
    // what a redirected standard output now holds.
    void Commit() override;

private:
    WrittenInPlace(std::string name, int fd, bool owned) : Output(std::move(name)), fd_(fd), owned_(owned) {}
    int fd_;
    bool owned_;
    off_t rewindTo_ = -1;  // standard output, a regular file: where the run began
    bool committed_ = false;
};

// A new file through veltrano::AtomicFile: the target appears, or is
// replaced, only on Commit, complete.
class ReplacedAtomically final : public Output {
public:
    ReplacedAtomically(const std::string& target, int input, const Options& options);

    int fd() const override { return file_.fd(); }
    bool inPlace() const override { return false; }
    void Commit() override;

private:
    veltrano::AtomicFile file_;
};

}  // namespace tool

#endif
