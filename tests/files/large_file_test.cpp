// A file past 4 GiB through the file export, the C++ helper and the command:
// offsets past 2^31 and sizes past 2^32 must work where off_t and size_t
// could be 32 bits. The input is sparse, so only the output takes room on
// disk.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "support_process.h"
#include "veltrano.h"
#include "veltrano.hpp"

namespace {

namespace fs = std::filesystem;
using veltrano::test::Bytes;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
// Past 2^32 by a full block and three bytes: the file export's last read is
// short, and ends inside a word.
constexpr std::uint64_t kSize = 4 * kGiB + 4099;
const std::string kKey = "large file key";

// Where the input is not a hole: PatternBytes(size, seed) at offset, across
// the 2 GiB mark, up to the 4 GiB mark, and from there to the end.
struct Chunk {
    std::uint64_t offset;
    std::uint32_t seed;
    std::size_t size;
};
constexpr Chunk kChunks[] = {{2 * kGiB - 2048, 1, 4096}, {4 * kGiB - 2048, 2, 2048}, {4 * kGiB, 3, 4099}};

// 64 ciphertext bytes at each offset, from the x86-64 build's slot calls over
// the same bytes in memory, in 1 MiB calls. The key of every word depends on
// every word before it, so a sample near the end shows any fault earlier on.
struct Sample {
    std::uint64_t offset;
    const char* hex;
};
constexpr Sample kSamples[] = {
    {0,
     "beb4ee68d3a0407eaa1fa9e89331287b3177813631b93e12fab136e7d66500612e57975c948fb80b4ced6a34f7600155f0ecc53f8c378ed1b97495f5b7256370"},
    {2 * kGiB - 32,
     "e12269a56a79c0cfe3f064fcfcf2cad51b1fd126368ce8c0f41e8fd2ed13b8f1f6d8c74ceec5aa1b8a87802139464172d4f5ca993ac694084e9a73b702abee5b"},
    {4 * kGiB - 32,
     "b0711f4fbdd50fb2b059e8b03889d823d765e2372fbf46679ad269ff8903a4fe1738e6a53b40cd0090e70d3dd711c4e080c5f3df93bcd90ff4095520ffc7e806"},
    {kSize - 64,
     "0dcb7e7730019d582c15b086623a4b231b0347c6e76a3767397d60cbfd4d2a84c4108cee42d23f07007aeb351c97ea6e96f6eaebf8db83b68481ebdd61fd0188"},
};

// Bytes of a file at an offset, or fewer where it ends.
Bytes ReadAt(const std::string& path, std::uint64_t offset, std::size_t size) {
    Bytes out(size);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    const ssize_t n = pread(fd, out.data(), size, static_cast<off_t>(offset));
    close(fd);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

TEST(LargeFile, PastFourGiBEveryWayGivesTheReferenceBytes) {
    static_assert(sizeof(off_t) == 8, "the build must have 64-bit file offsets");
    veltrano::test::TempDir dir;
    const std::string in = dir.Path("in.bin");
    const std::string out = dir.Path("out.bin");
    const std::string keyFile = dir.Path("key");
    struct statvfs room {};
    ASSERT_EQ(statvfs(fs::path(in).parent_path().c_str(), &room), 0);
    if (static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize < kSize + kGiB)
        GTEST_SKIP() << "needs 5 GiB free in " << fs::path(in).parent_path() << " for the output";

    veltrano::test::WriteKeyFile(keyFile, veltrano::test::FromString(kKey));
    {
        const int fd = open(in.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kSize)), 0);
        for (const Chunk& c : kChunks) {
            const Bytes data = veltrano::test::PatternBytes(c.size, c.seed);
            ASSERT_EQ(pwrite(fd, data.data(), data.size(), static_cast<off_t>(c.offset)),
                      static_cast<ssize_t>(data.size()));
        }
        close(fd);
    }

    struct Way {
        const char* name;
        std::function<bool()> encrypt;  // in into out: whether it says it succeeded
    };
    const Way ways[] = {
        {"file export",
         [&] {
             return Veltrano_FileEncryption(in.c_str(), out.c_str(), kKey.data(),
                                            static_cast<std::int32_t>(kKey.size())) == VELTRANO_OK;
         }},
        {"C++ helper",
         [&] {
             try {
                 veltrano::encrypt_file(in, out, std::string_view(kKey), {.sync = false});
                 return true;
             } catch (const std::exception& e) {
                 ADD_FAILURE() << e.what();
                 return false;
             }
         }},
        {"command",
         [&] {
             const auto r = veltrano::test::RunTool({{"encrypt", "-q", "-k", keyFile, in, "-o", out}});
             EXPECT_EQ(r.err, "");
             return r.exit == 0;
         }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        fs::remove(out);
        EXPECT_TRUE(way.encrypt());
        std::error_code ec;
        EXPECT_EQ(fs::file_size(out, ec), kSize) << ec.message();
        for (const Sample& s : kSamples)
            EXPECT_EQ(ReadAt(out, s.offset, 64), veltrano::test::FromHex(s.hex)) << "at " << s.offset;
        fs::remove(out);  // 4 GiB on disk: one output at a time
    }
}

}  // namespace
