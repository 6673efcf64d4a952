// An output's directory held open across files: a batch opens the
// directory its files go into once and hands it to each AtomicFile it
// makes there, with the input's status it has read already, instead of
// each file opening and asking the same again. A plain AtomicFile opens its
// own. Each system's atomic writer defines OutputDirectory and
// OpenOutputDirectory (posix/atomic_file.cpp); one that keeps nothing
// across files returns null, and each AtomicFile then opens its own.
#ifndef VELTRANO_CPP_OUTPUT_DIRECTORY_H
#define VELTRANO_CPP_OUTPUT_DIRECTORY_H

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <mutex>

namespace veltrano::detail {

class OutputDirectory;

inline std::filesystem::path DirectoryOf(const std::filesystem::path& target) {
    return target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
}

// target's directory, opened as an AtomicFile with this sync opens it;
// FileError open_directory (naming target) when it cannot be. With listUpTo
// above 0 its names are read too, when there are no more than that, so that
// a new file's name needs no look of its own (overwrite off only).
std::shared_ptr<const OutputDirectory> OpenOutputDirectory(const std::filesystem::path& target, bool sync,
                                                           std::size_t listUpTo);

// What an AtomicFile starts from when its caller has it already.
struct AtomicStart {
    std::shared_ptr<const OutputDirectory> directory;  // target's; null: the file opens its own
    const struct stat* source = nullptr;               // Options::source's status, or null
};

// The directory a batch's last file went into, kept for the next files into
// the same one (the command's -O puts them all in one). Only the last is
// kept, so a batch that goes from directory to directory holds no more
// descriptors than its files in flight. One a batch, shared by its threads.
class DirectoryCache {
public:
    // listUpTo as for OpenOutputDirectory.
    DirectoryCache(bool sync, std::size_t listUpTo) : sync_(sync), listUpTo_(listUpTo) {}
    std::shared_ptr<const OutputDirectory> For(const std::filesystem::path& target) {
        std::filesystem::path directory = DirectoryOf(target);
        // Opened under the lock: the batch's threads all start on the same
        // directory at once, and those that come while it is being opened
        // and listed wait for it rather than open and list it again. A
        // failure is the file's and keeps nothing, so the next file tries
        // again.
        std::lock_guard lock(mutex_);
        if (last_ && directory.native() == path_.native()) return last_;
        auto opened = OpenOutputDirectory(target, sync_, listUpTo_);
        path_ = std::move(directory);
        last_ = opened;
        return opened;
    }

private:
    const bool sync_;
    const std::size_t listUpTo_;
    std::mutex mutex_;
    std::filesystem::path path_;  // under mutex_, as the batch names it
    std::shared_ptr<const OutputDirectory> last_;
};

}  // namespace veltrano::detail

#endif
