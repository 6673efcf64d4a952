// One file's input on POSIX: opened by its name, its size when opened kept
// for the check at its end.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "file_support.h"
#include "pump.h"
#include "veltrano.hpp"

namespace veltrano {

namespace fs = std::filesystem;
using Reason = FileError::Reason;
using detail::Throw;

detail::FileJob::FileJob(const fs::path& input, const fs::path& output, const FileOptions& options,
                         AtomicFile::Observer* observer, DirectoryCache* directories)
    : input_(input), observer_(observer) {
    system::Input opened;
    if (const auto error = system::OpenInput(input.c_str(), opened)) throw FileError(Reason::open_input, input, error);
    in_ = std::move(opened.fd);
    const struct stat& inStat = opened.status;
    if (S_ISREG(inStat.st_mode)) regular_ = inStat.st_size;
    if (system::SizeIsLength(inStat)) size_ = inStat.st_size;
    try {
        AtomicStart start{.directory = directories != nullptr ? directories->For(output) : nullptr,
                          .source = &inStat};
        // The writer compares the target with this status rather than ask
        // for it again.
        out_.reset(new AtomicFile(output,
                                  AtomicFile::Options{.overwrite = options.overwrite,
                                                      .sync = options.sync,
                                                      .source = in_.get(),
                                                      .observer = observer},
                                  start));
    } catch (const FileError& e) {
        // Both names, for the caller to say which two collide.
        if (e.reason() == Reason::same_file) throw FileError(Reason::same_file, input, output, e.code());
        throw;
    }
}

std::size_t detail::FileJob::read(std::span<std::byte> into) {
    for (;;) {
        const ssize_t n = ::read(in_.get(), into.data(), into.size());
        if (n > 0) {
            read_ += static_cast<std::uint64_t>(n);
            return static_cast<std::size_t>(n);
        }
        if (n == 0) {
            CheckLength(size_, read_, input_, observer_);
            size_ = -1;  // told once
            return 0;
        }
        if (errno != EINTR) Throw(Reason::read, input_, errno);
    }
}

}  // namespace veltrano
