// The file helpers: a whole file through one stream into an AtomicFile.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>

#include "engine.h"
#include "file_support.h"
#include "memory.h"
#include "veltrano.hpp"

namespace veltrano {
namespace {

namespace fs = std::filesystem;
using Reason = FileError::Reason;
using detail::Throw;

constexpr std::size_t kBlockBytes = 1 << 20;

class Block {
public:
    Block() : data_(static_cast<std::byte*>(AllocateBlock(kBlockBytes))) {
        if (data_ == nullptr) throw std::bad_alloc();
    }
    ~Block() { ReleaseSecretBlock(data_, kBlockBytes); }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    std::byte* data() const { return data_; }

private:
    std::byte* data_;
};

}  // namespace

detail::FileJob::FileJob(const fs::path& input, const fs::path& output, const FileOptions& options,
                         AtomicFile::Observer* observer)
    : input_(input), in_(::open(input.c_str(), O_RDONLY | O_CLOEXEC)), observer_(observer) {
    if (in_.get() < 0) Throw(Reason::open_input, input, errno);
    struct stat inStat {};
    if (::fstat(in_.get(), &inStat) != 0) Throw(Reason::open_input, input, errno);
    if (S_ISDIR(inStat.st_mode)) Throw(Reason::open_input, input, EISDIR);
    if (S_ISREG(inStat.st_mode)) ::posix_fadvise(in_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    if (SizeIsLength(inStat)) size_ = inStat.st_size;
    try {
        out_.emplace(output, AtomicFile::Options{.overwrite = options.overwrite,
                                                 .sync = options.sync,
                                                 .source = in_.get(),
                                                 .observer = observer});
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
            if (size_ >= 0 && read_ < static_cast<std::uint64_t>(size_)) Throw(Reason::shrank, input_, EIO);
            if (size_ >= 0 && read_ > static_cast<std::uint64_t>(size_) && observer_ != nullptr) {
                observer_->warning(input_, "file size changed while reading", {});
                size_ = -1;  // told once
            }
            return 0;
        }
        if (errno != EINTR) Throw(Reason::read, input_, errno);
    }
}

void transform_file(const fs::path& input, const fs::path& output, KeyRef key,
                    Direction direction, const FileOptions& options) {
    Stream stream(key);
    detail::FileJob job(input, output, options);
    Block block;
    while (const std::size_t n = job.read({block.data(), kBlockBytes})) {
        const std::span<std::byte> data(block.data(), n);
        stream.transform(data, direction);
        job.write(data);
    }
    job.commit();
}

void encrypt_file(const fs::path& input, const fs::path& output, KeyRef key,
                  const FileOptions& options) {
    transform_file(input, output, key, Direction::encrypt, options);
}

void decrypt_file(const fs::path& input, const fs::path& output, KeyRef key,
                  const FileOptions& options) {
    transform_file(input, output, key, Direction::decrypt, options);
}

}  // namespace veltrano
