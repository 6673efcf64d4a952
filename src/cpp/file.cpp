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
using detail::ThrowFileError;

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

void TransformFile(const fs::path& input, const fs::path& output, std::span<const std::byte> key,
                   const FileOptions& options, Direction direction) {
    Stream stream(key);
    const detail::UniqueFd in(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) ThrowFileError("cannot open", input, errno);
    struct stat inStat {};
    if (::fstat(in.get(), &inStat) != 0) ThrowFileError("cannot open", input, errno);
    if (S_ISDIR(inStat.st_mode)) ThrowFileError("cannot open", input, EISDIR);

    std::optional<AtomicFile> written;
    try {
        written.emplace(output, AtomicFile::Options{.overwrite = options.overwrite,
                                                    .sync = options.sync,
                                                    .source = in.get()});
    } catch (const fs::filesystem_error& e) {
        if (e.code() != std::errc::invalid_argument) throw;
        // Both names, for the caller to say which two collide.
        throw fs::filesystem_error("veltrano: the output is the input", input, output, e.code());
    }
    AtomicFile& out = *written;
    Block block;
    for (;;) {
        const ssize_t n = ::read(in.get(), block.data(), kBlockBytes);
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowFileError("cannot read", input, errno);
        }
        if (n == 0) break;
        const std::span<std::byte> data(block.data(), static_cast<std::size_t>(n));
        if (direction != kDecrypt)
            stream.encrypt(data);
        else
            stream.decrypt(data);
        out.write(data);
    }
    out.commit();
}

std::span<const std::byte> AsBytes(std::string_view key) { return std::as_bytes(std::span(key)); }

}  // namespace

void encrypt_file(const fs::path& input, const fs::path& output, std::span<const std::byte> key,
                  const FileOptions& options) {
    TransformFile(input, output, key, options, kEncrypt);
}

void decrypt_file(const fs::path& input, const fs::path& output, std::span<const std::byte> key,
                  const FileOptions& options) {
    TransformFile(input, output, key, options, kDecrypt);
}

void encrypt_file(const fs::path& input, const fs::path& output, std::string_view key,
                  const FileOptions& options) {
    TransformFile(input, output, AsBytes(key), options, kEncrypt);
}

void decrypt_file(const fs::path& input, const fs::path& output, std::string_view key,
                  const FileOptions& options) {
    TransformFile(input, output, AsBytes(key), options, kDecrypt);
}

}  // namespace veltrano
