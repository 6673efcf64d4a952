// Helpers shared by the fuzz targets: buffers that fault on any access past
// their end, a set of them kept from input to input, the input being run
// (printed on a mismatch), and a reader for the structured part of an input.
#ifndef VELTRANO_FUZZ_GUARDED_H
#define VELTRANO_FUZZ_GUARDED_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace veltrano::fuzz {

// The bytes of the input being run, for the report of a mismatch.
inline const std::uint8_t* g_input = nullptr;
inline std::size_t g_inputSize = 0;

// A mismatch: says what, prints the input in hex and aborts, which the
// fuzzer and the replay both report as a failure.
[[noreturn]] inline void Fail(const char* what) {
    std::fprintf(stderr, "veltrano fuzz: %s\ninput (%zu bytes): ", what, g_inputSize);
    for (std::size_t i = 0; i < g_inputSize; ++i) std::fprintf(stderr, "%02x", g_input[i]);
    std::fprintf(stderr, "\n");
    std::fflush(stderr);
    std::abort();
}

inline void Check(bool ok, const char* what) {
    if (!ok) Fail(what);
}

// size bytes that end exactly where an inaccessible page begins, so the
// first byte read or written past the end faults with or without a
// sanitizer. The bytes of the mapping in front of the buffer hold a pattern
// that Intact() checks, which catches writes just before the start.
class GuardedBuffer {
public:
    explicit GuardedBuffer(std::size_t size = 0) { Resize(size); }
    ~GuardedBuffer() { Unmap(); }

    // Makes it size bytes, again ending at the guard page, with the pattern
    // in front renewed. The mapping is kept when it is large enough: a fresh
    // one for every buffer of every input costs the fuzzer more than the
    // calls it checks. The bytes' values are left: fill or copy before use.
    void Resize(std::size_t size) {
        if (size >= usable_) {  // at least one byte of pattern in front
            const std::size_t page = PageSize();
            Unmap();
            Map((size + page) / page * page);
        }
        size_ = size;
        data_ = base_ + usable_ - size;
        std::memset(base_, kSlack, usable_ - size);
    }
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    void Fill(std::uint8_t value) { std::memset(data_, value, size_); }
    void Copy(const std::uint8_t* from) {
        if (size_ != 0) std::memcpy(data_, from, size_);
    }
    bool Equals(const std::uint8_t* bytes) const {
        return size_ == 0 || std::memcmp(data_, bytes, size_) == 0;
    }
    // Whether every byte from `from` to the end is value.
    bool AllAre(std::uint8_t value, std::size_t from = 0) const {
        return from >= size_ || Uniform(data_ + from, size_ - from, value);
    }
    // Whether the bytes in front of the buffer are as they were mapped.
    bool Intact() const { return Uniform(base_, static_cast<std::size_t>(data_ - base_), kSlack); }

private:
    static constexpr std::uint8_t kSlack = 0xA5;
    // Whether n bytes (1 or more) all are value: the first is, and each
    // equals the one after it. One memcmp, where a byte loop would be
    // instrumented compare by compare and cost the fuzzer more than the
    // calls it checks.
    static bool Uniform(const std::uint8_t* p, std::size_t n, std::uint8_t value) {
        return p[0] == value && std::memcmp(p, p + 1, n - 1) == 0;
    }
    static std::size_t PageSize() {
#if defined(_WIN32)
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        return info.dwPageSize;
#else
        return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
#endif
    }
    // usable bytes (whole pages) followed by one inaccessible page.
    void Map(std::size_t usable) {
        const std::size_t page = PageSize();
#if defined(_WIN32)
        base_ = static_cast<std::uint8_t*>(
            VirtualAlloc(nullptr, usable + page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD old = 0;
        if (base_ == nullptr || !VirtualProtect(base_ + usable, page, PAGE_NOACCESS, &old))
            Fail("cannot map a guarded buffer");
#else
        void* p = mmap(nullptr, usable + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) Fail("cannot map a guarded buffer");
        base_ = static_cast<std::uint8_t*>(p);
        if (mprotect(base_ + usable, page, PROT_NONE) != 0) Fail("cannot protect a guard page");
#endif
        usable_ = usable;
    }
    void Unmap() {
        if (base_ == nullptr) return;
#if defined(_WIN32)
        VirtualFree(base_, 0, MEM_RELEASE);
#else
        munmap(base_, usable_ + PageSize());
#endif
        base_ = nullptr;
        usable_ = 0;
    }
    std::uint8_t* base_ = nullptr;
    std::uint8_t* data_ = nullptr;
    std::size_t usable_ = 0;  // bytes in front of the guard page
    std::size_t size_ = 0;
};

// Guarded buffer `which` (0 to 5) resized to size bytes, its values left.
// The same six are kept from call to call and input to input, so a target
// gives each buffer that must be alive at the same time its own number.
inline GuardedBuffer& Scratch(std::size_t which, std::size_t size) {
    static GuardedBuffer buffers[6];
    Check(which < 6, "no such scratch buffer");
    buffers[which].Resize(size);
    return buffers[which];
}

// Reads the structured head of an input; past its end every value is 0.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint16_t Word16() {
        const std::uint16_t low = Byte();
        return static_cast<std::uint16_t>(low | Byte() << 8);
    }
    std::uint32_t Word32() {
        const std::uint32_t low = Word16();
        return low | std::uint32_t{Word16()} << 16;
    }
    // The next n bytes (fewer at the end), and moves past them.
    const std::uint8_t* Take(std::size_t n, std::size_t& got) {
        got = n < size_ - at_ ? n : size_ - at_;
        const std::uint8_t* p = data_ + at_;
        at_ += got;
        return p;
    }
    std::size_t left() const { return size_ - at_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

}  // namespace veltrano::fuzz

#endif
