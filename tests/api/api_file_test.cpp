// The file exports: same bytes as the one-shot calls, and every failure
// path with what it leaves on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

#include "one_shot.h"
#include "support.h"
#include "veltrano.h"
#ifndef _WIN32
#include "support_process.h"
#endif

namespace {

namespace fs = std::filesystem;
using veltrano::test::AllocTracker;
using veltrano::test::Bytes;
using veltrano::test::OneShot;
using veltrano::test::FileExists;
using veltrano::test::ReadFile;
using veltrano::test::WriteFile;

const Bytes kKey = veltrano::test::FromString("file key");
constexpr std::int32_t kKeyLength = 8;

#ifdef _WIN32
// Which of these files a process started now with inheritance on would
// hold: those open here on a handle marked inheritable.
std::set<std::string> WhatAChildWouldHold(const std::vector<std::string>& paths) {
    std::vector<BY_HANDLE_FILE_INFORMATION> ids(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        HANDLE h = CreateFileA(paths[i].c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << paths[i];
        EXPECT_TRUE(GetFileInformationByHandle(h, &ids[i]));
        CloseHandle(h);
    }
    std::set<std::string> held;
    // Handle values are multiples of 4; a test program holds few.
    for (std::uintptr_t value = 4; value < 0x4000; value += 4) {
        const auto h = reinterpret_cast<HANDLE>(value);
        DWORD flags = 0;
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetHandleInformation(h, &flags) || (flags & HANDLE_FLAG_INHERIT) == 0 ||
            GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info))
            continue;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            if (info.dwVolumeSerialNumber == ids[i].dwVolumeSerialNumber &&
                info.nFileIndexHigh == ids[i].nFileIndexHigh && info.nFileIndexLow == ids[i].nFileIndexLow)
                held.insert(paths[i]);
        }
    }
    return held;
}

// A handle to path that children inherit, as a careless caller's would be.
struct InheritedHandle {
    explicit InheritedHandle(const std::string& path) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        handle = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(handle, INVALID_HANDLE_VALUE);
    }
    ~InheritedHandle() { CloseHandle(handle); }
    HANDLE handle;
};
#else
// Which of these files a child started now holds: it execs find, which
// names the file of every descriptor it got.
std::set<std::string> WhatAChildWouldHold(const std::vector<std::string>& paths) {
    int out[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    const int pid = veltrano::test::Start([&]() -> int {
        dup2(out[1], 1);
        veltrano::test::Exec({"/usr/bin/find", "/proc/self/fd/", "-mindepth", "1", "-printf", "%l\\n"});
    });
    close(out[1]);
    std::string listing;
    char chunk[4096];
    for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) listing.append(chunk, static_cast<std::size_t>(n));
    close(out[0]);
    EXPECT_EQ(veltrano::test::WaitFor(pid), 0);
    std::set<std::string> names;
    for (std::size_t at = 0, end; (end = listing.find('\n', at)) != std::string::npos; at = end + 1)
        names.insert(listing.substr(at, end - at));
    std::set<std::string> held;
    for (const auto& path : paths)
        if (names.count(fs::canonical(path).string()) != 0) held.insert(path);
    return held;
}

// A descriptor of path that children inherit, as a careless caller's would be.
struct InheritedHandle {
    explicit InheritedHandle(const std::string& path) : fd(open(path.c_str(), O_RDONLY)) { EXPECT_GE(fd, 0); }
    ~InheritedHandle() { close(fd); }
    int fd;
};
#endif

class Files : public testing::Test {
protected:
    veltrano::test::TempDir dir;
    std::string in = dir.Path("in.bin");
    std::string out = dir.Path("out.bin");
    std::string back = dir.Path("back.bin");
};

TEST_F(Files, EqualTheOneShotBytesAndRoundTrip) {
    for (std::size_t size : {0u, 1u, 3u, 4u, 4095u, 4096u, 4097u, 8192u, 12345u}) {
        SCOPED_TRACE(size);
        const Bytes data = veltrano::test::PatternBytes(size, static_cast<std::uint32_t>(size));
        WriteFile(in, data);
        ASSERT_EQ(Veltrano_FileEncryption(in.c_str(), out.c_str(), kKey.data(), kKeyLength),
                  VELTRANO_OK);
        EXPECT_EQ(ReadFile(out), OneShot(kKey, data));
        ASSERT_EQ(Veltrano_FileDecryption(out.c_str(), back.c_str(), kKey.data(), kKeyLength),
                  VELTRANO_OK);
        EXPECT_EQ(ReadFile(back), data);
    }
}

TEST_F(Files, ALongerOutputIsReplacedWhole) {
    const Bytes data = veltrano::test::PatternBytes(100, 1);
    WriteFile(in, data);
    WriteFile(out, Bytes(10000, 0x55));
    ASSERT_EQ(Veltrano_FileEncryption(in.c_str(), out.c_str(), kKey.data(), kKeyLength),
              VELTRANO_OK);
    EXPECT_EQ(ReadFile(out), OneShot(kKey, data));
}

// A process that the caller starts while a call runs (from another thread,
// say) gets neither of its files: a held input would keep a plaintext that
// the caller deletes on the disk for as long as that process lives. The
// caller's own inheritable descriptor shows that the look sees what a
// child holds.
TEST_F(Files, AChildStartedDuringACallHoldsNeitherFile) {
    WriteFile(in, veltrano::test::PatternBytes(10000, 6));
    const std::string control = dir.Path("control.bin");
    WriteFile(control, {});
    const InheritedHandle careless(control);
    for (const bool encrypt : {true, false}) {
        SCOPED_TRACE(encrypt ? "encrypting" : "decrypting");
        std::set<std::string> held;
        {
            AllocTracker tracker;
            // The first allocation is key setup's, with both files open.
            tracker.AtAllocation(0, [&] { held = WhatAChildWouldHold({in, out, control}); });
            const auto f = encrypt ? Veltrano_FileEncryption : Veltrano_FileDecryption;
            ASSERT_EQ(f(in.c_str(), out.c_str(), kKey.data(), kKeyLength), VELTRANO_OK);
        }
        EXPECT_EQ(held, std::set<std::string>{control});
    }
}

TEST_F(Files, FailuresAndWhatTheyLeave) {
    const Bytes data = veltrano::test::PatternBytes(5000, 2);
    WriteFile(in, data);
    fs::create_directory(dir.Path("subdir"));
    const std::string missing = dir.Path("missing.bin");
    const std::string noDirOut = dir.Path("no/such/dir/out.bin");
    struct Row {
        const char* what;
        std::string input, output;
        std::int32_t keyLength, expected;
        bool outputExistsAfter;  // checked for `out` only; then it must be empty
    };
    const Row rows[] = {
        {"missing input", missing, out, kKeyLength, VELTRANO_FILE_INPUT_NOT_OPENED, false},
        {"missing input, bad key", missing, out, 0, VELTRANO_FILE_INPUT_NOT_OPENED, false},
        {"directory as input", dir.Path("subdir"), out, kKeyLength, VELTRANO_FILE_INPUT_NOT_OPENED, false},
        {"output in a missing directory", in, noDirOut, kKeyLength, VELTRANO_FILE_OUTPUT_NOT_OPENED, false},
        {"output directory, bad key", in, noDirOut, 0, VELTRANO_FILE_OUTPUT_NOT_OPENED, false},
        {"output is a directory", in, dir.Path("subdir"), kKeyLength, VELTRANO_FILE_OUTPUT_NOT_OPENED, false},
        {"output is the input", in, in, kKeyLength, VELTRANO_FILE_OUTPUT_NOT_OPENED, false},
        {"key length 0", in, out, 0, VELTRANO_FILE_KEY_SETUP_FAILED, true},
        {"key length -1", in, out, -1, VELTRANO_FILE_KEY_SETUP_FAILED, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove(out);
        {
            AllocTracker tracker;
            EXPECT_EQ(Veltrano_FileEncryption(row.input.c_str(), row.output.c_str(), kKey.data(),
                                              row.keyLength),
                      row.expected);
            EXPECT_EQ(tracker.liveBlocks(), 0u);
            EXPECT_EQ(tracker.dirtyReleases(), 0u);
        }
        EXPECT_EQ(ReadFile(in), data);  // the input is never harmed
        if (row.output == out) {
            EXPECT_EQ(FileExists(out), row.outputExistsAfter);
            if (row.outputExistsAfter) {
                EXPECT_TRUE(ReadFile(out).empty());
            }
        }
    }
}

TEST_F(Files, OtherNamesOfTheInputAreRefused) {
    const Bytes data = veltrano::test::PatternBytes(3000, 3);
    WriteFile(in, data);
    const std::string hard = dir.Path("hard.bin");
    fs::create_hard_link(in, hard);
    EXPECT_EQ(Veltrano_FileEncryption(in.c_str(), hard.c_str(), kKey.data(), kKeyLength),
              VELTRANO_FILE_OUTPUT_NOT_OPENED);
    EXPECT_EQ(ReadFile(in), data);
#ifndef _WIN32
    const std::string link = dir.Path("link.bin");
    fs::create_symlink(in, link);
    EXPECT_EQ(Veltrano_FileDecryption(link.c_str(), in.c_str(), kKey.data(), kKeyLength),
              VELTRANO_FILE_OUTPUT_NOT_OPENED);
    EXPECT_EQ(Veltrano_FileDecryption(in.c_str(), link.c_str(), kKey.data(), kKeyLength),
              VELTRANO_FILE_OUTPUT_NOT_OPENED);
    EXPECT_EQ(ReadFile(in), data);
#endif
}

#ifndef _WIN32
// A second node of the input's device is the input too, by its device
// number: refused as the output both ways, while another device is written as ever.
TEST_F(Files, ASecondNodeOfTheInputsDeviceIsTheInput) {
    const std::string node = dir.Path("null2");
    if (mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) GTEST_SKIP() << "mknod needs root";
    const int fd = open(node.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) GTEST_SKIP() << "device nodes cannot be opened here";
    close(fd);
    WriteFile(in, veltrano::test::PatternBytes(100, 4));
    EXPECT_EQ(Veltrano_FileEncryption("/dev/null", node.c_str(), kKey.data(), kKeyLength),
              VELTRANO_FILE_OUTPUT_NOT_OPENED);
    EXPECT_EQ(Veltrano_FileDecryption(node.c_str(), "/dev/null", kKey.data(), kKeyLength),
              VELTRANO_FILE_OUTPUT_NOT_OPENED);
    EXPECT_EQ(Veltrano_FileEncryption(in.c_str(), node.c_str(), kKey.data(), kKeyLength),
              VELTRANO_OK);
}

// Through a FUSE passthrough the input and the output are one file on two
// devices, which no check can tell: it is transformed in place, exactly,
// whichever name is read and whichever written.
TEST_F(Files, AnAliasNoCheckCanSeeIsTransformedInPlace) {
    const std::string source = dir.Path("src");
    const std::string mirror = dir.Path("mnt");
    fs::create_directory(source);
    fs::create_directory(mirror);
    const auto mount = veltrano::test::Mount::Bindfs(source, mirror);
    if (!mount->mounted()) GTEST_SKIP() << mount->reason();
    const std::string real = source + "/a";
    const std::string alias = mirror + "/a";
    for (const std::size_t size : {100000u, 3u * 4096u}) {
        SCOPED_TRACE(size);
        const Bytes data = veltrano::test::PatternBytes(size, 5);
        WriteFile(real, data);
        ASSERT_EQ(Veltrano_FileEncryption(real.c_str(), alias.c_str(), kKey.data(), kKeyLength), VELTRANO_OK);
        EXPECT_EQ(ReadFile(real), OneShot(kKey, data));
        ASSERT_EQ(Veltrano_FileDecryption(alias.c_str(), real.c_str(), kKey.data(), kKeyLength), VELTRANO_OK);
        EXPECT_EQ(ReadFile(real), data);
        // A call that fails before its first byte writes nothing over it.
        ASSERT_EQ(Veltrano_FileEncryption(real.c_str(), alias.c_str(), kKey.data(), 0),
                  VELTRANO_FILE_KEY_SETUP_FAILED);
        EXPECT_EQ(ReadFile(real), data);
    }
}
#endif

}  // namespace
