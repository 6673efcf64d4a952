// The test kit's core, which every test program shares: hex, the
// known-answer vector files, a tracking allocator on the engine's
// allocation seam, scratch files and directory listings. It stands on the
// engine alone. Beside it: the one-shot oracle (one_shot.h), on the C face,
// and the process part (support_process.h): child processes, another user,
// mount tables of their own, loop devices and file systems.
#ifndef VELTRANO_TESTS_SUPPORT_H
#define VELTRANO_TESTS_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace veltrano::test {

using Bytes = std::vector<std::uint8_t>;

Bytes FromHex(const std::string& hex);
Bytes FromString(const std::string& text);
Bytes PatternBytes(std::size_t size, std::uint32_t seed);

struct KeySetupVector {
    Bytes key, keyTable, feedbackTable;
};
struct TransformVector {
    bool encrypt;
    Bytes key, input, output;
};
std::vector<KeySetupVector> LoadKeySetupVectors();
std::vector<TransformVector> LoadTransformVectors();

// While alive, every block the library allocates and releases goes through
// it. It counts allocations, can fail one of them, and records whether any
// block was released with a nonzero byte in it.
class AllocTracker {
public:
    AllocTracker();
    ~AllocTracker();
    AllocTracker(const AllocTracker&) = delete;
    AllocTracker& operator=(const AllocTracker&) = delete;

    // Fail the allocation with this 0-based number (counted from now on).
    void FailAllocation(int number);
    // Run action on the allocating thread just before the allocation with
    // this 0-based number (counted from now on): a look inside a call at a
    // known point of it.
    void AtAllocation(int number, std::function<void()> action);
    // Fail that one and every one after it: memory that stays short.
    void FailAllocationsFrom(int number);
    int allocations() const;
    std::size_t liveBlocks() const;
    std::size_t releases() const;
    // Releases whose block still held a nonzero byte.
    std::size_t dirtyReleases() const;
    // Releases of a block it did not hand out, or with the wrong size.
    std::size_t badReleases() const;
    // Whether any block of exactly this size was released.
    bool ReleasedSize(std::size_t size) const;
};

// A scratch directory removed with its contents at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string Path(const std::string& name) const;

private:
    std::string root_;
};

Bytes ReadFile(const std::string& path);
// The file's bytes as a string, for text; throws as ReadFile does.
std::string ReadText(const std::string& path);
void WriteFile(const std::string& path, const Bytes& data);
// A key file as users are told to keep one: readable by its owner alone
// (the command warns of any other).
void WriteKeyFile(const std::string& path, const Bytes& data);
bool FileExists(const std::string& path);
// The names in a directory, without "." and "..". Throws
// std::filesystem::filesystem_error when it cannot be read, as when it is
// not there: a caller to whom a missing directory is no fault says so.
std::set<std::string> Names(const std::string& dir);


}  // namespace veltrano::test

#endif
