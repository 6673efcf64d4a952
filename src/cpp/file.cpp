// The file helpers: a whole file through one stream, into a temporary file
// that replaces the output only once every byte is written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <system_error>

#include "memory.h"
#include "veltrano.hpp"

namespace veltrano {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBlockBytes = 1 << 20;

[[noreturn]] void Fail(const std::string& what, const fs::path& path, int error) {
    throw fs::filesystem_error("veltrano: " + what, path, std::error_code(error, std::generic_category()));
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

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

// A new file beside the output, removed again unless committed.
class TempOutput {
public:
    explicit TempOutput(const fs::path& output) : output_(output) {
        const fs::path dir = output.has_parent_path() ? output.parent_path() : fs::path(".");
        std::random_device random;
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string name = ".";
            name += output.filename().string();
            name += ".tmp";
            name += std::to_string(random());
            path_ = dir / name;
            const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                fd_ = fd;
                return;
            }
            if (errno != EEXIST) Fail("cannot create a file beside the output", output, errno);
        }
        Fail("cannot create a file beside the output", output, EEXIST);
    }
    ~TempOutput() {
        if (fd_ >= 0) {
            ::close(fd_);
            ::unlink(path_.c_str());
        }
    }
    TempOutput(const TempOutput&) = delete;
    TempOutput& operator=(const TempOutput&) = delete;

    void Write(const std::byte* data, std::size_t size) {
        while (size > 0) {
            const ssize_t n = ::write(fd_, data, size);
            if (n < 0) {
                if (errno == EINTR) continue;
                Fail("cannot write", output_, errno);
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
    }

    void Commit() {
        if (::fsync(fd_) != 0) Fail("cannot write", output_, errno);
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) {
            const int error = errno;
            ::unlink(path_.c_str());
            Fail("cannot write", output_, error);
        }
        if (::rename(path_.c_str(), output_.c_str()) != 0) {
            const int error = errno;
            ::unlink(path_.c_str());
            Fail("cannot replace", output_, error);
        }
    }

private:
    fs::path output_;
    fs::path path_;
    int fd_ = -1;
};

void TransformFile(const fs::path& input, const fs::path& output, std::span<const std::byte> key,
                   const FileOptions& options, bool encrypting) {
    Stream stream(key);
    Fd in(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) Fail("cannot open", input, errno);
    struct stat inStat {};
    if (::fstat(in.get(), &inStat) != 0) Fail("cannot open", input, errno);
    if (S_ISDIR(inStat.st_mode)) Fail("cannot open", input, EISDIR);
    // stat follows a symbolic link, so every name of the input is caught.
    struct stat outStat {};
    if (::stat(output.c_str(), &outStat) == 0 && outStat.st_dev == inStat.st_dev &&
        outStat.st_ino == inStat.st_ino)
        throw fs::filesystem_error("veltrano: the output is the input", input, output,
                                   std::make_error_code(std::errc::invalid_argument));
    if (!options.overwrite && ::lstat(output.c_str(), &outStat) == 0)
        Fail("the output exists", output, EEXIST);

    TempOutput out(output);
    Block block;
    for (;;) {
        const ssize_t n = ::read(in.get(), block.data(), kBlockBytes);
        if (n < 0) {
            if (errno == EINTR) continue;
            Fail("cannot read", input, errno);
        }
        if (n == 0) break;
        const std::span<std::byte> data(block.data(), static_cast<std::size_t>(n));
        if (encrypting)
            stream.encrypt(data);
        else
            stream.decrypt(data);
        out.Write(data.data(), data.size());
    }
    out.Commit();
}

}  // namespace

void encrypt_file(const fs::path& input, const fs::path& output, std::span<const std::byte> key,
                  const FileOptions& options) {
    TransformFile(input, output, key, options, true);
}

void decrypt_file(const fs::path& input, const fs::path& output, std::span<const std::byte> key,
                  const FileOptions& options) {
    TransformFile(input, output, key, options, false);
}

}  // namespace veltrano
