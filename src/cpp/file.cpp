// The file helpers: a whole file through one stream into an AtomicFile.
// Each system opens and reads the input its own way (posix/file_job.cpp,
// win32/file_job.cpp).
#include <optional>

#include "file_support.h"
#include "pump.h"
#include "veltrano.hpp"

namespace veltrano {

namespace fs = std::filesystem;

void detail::FileJob::Carry(Stream& stream, Direction direction, std::atomic<std::uint64_t>* progress) {
    // The size it had when it was opened is what it must give in all.
    read_ += Pump({in_.get(), input_, out_->fd(), out_->target()}, stream, direction, progress, left());
    CheckLength(size_, read_, input_, observer_);
}

void transform_file(const fs::path& input, const fs::path& output, KeyRef key, Direction direction,
                    const FileOptions& options) {
    Stream stream(key);
    detail::FileJob job(input, output, options);
    job.Carry(stream, direction, nullptr);
    job.commit();
}

void encrypt_file(const fs::path& input, const fs::path& output, KeyRef key, const FileOptions& options) {
    transform_file(input, output, key, Direction::encrypt, options);
}

void decrypt_file(const fs::path& input, const fs::path& output, KeyRef key, const FileOptions& options) {
    transform_file(input, output, key, Direction::decrypt, options);
}

}  // namespace veltrano
