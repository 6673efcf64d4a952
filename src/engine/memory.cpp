#include "memory.h"

#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>

#include <mutex>
#endif

namespace veltrano {

void SecureWipe(void* block, std::size_t size) {
    if (size == 0) return;
#if defined(_WIN32)
    SecureZeroMemory(block, size);
#elif defined(__GLIBC__) || defined(__OpenBSD__) || defined(__FreeBSD__)
    explicit_bzero(block, size);
#else
    // Volatile keeps these writes even when the block is freed straight afterwards.
    volatile unsigned char* p = static_cast<volatile unsigned char*>(block);
    while (size--) *p++ = 0;
#endif
}

namespace {
// Two tables for each of two files in flight on each of 16 threads.
constexpr std::size_t kRecentLocks = 64;
// Empty unless a test has set it: one well-predicted branch per block.
AllocHooks g_hooks{};
}  // namespace

// Change hooks only while no block is live, or a block may be released by the wrong allocator.
void SetAllocHooks(const AllocHooks& hooks) { g_hooks = hooks; }

void* AllocateBlock(std::size_t size) {
    if (g_hooks.allocate != nullptr) [[unlikely]]
        return g_hooks.allocate(size);
    return std::malloc(size);
}

void LockBlock(const void* block, std::size_t size) {
#if !defined(_WIN32)
    // A file's key stream is a copy made for each file, and the heap hands
    // the same blocks back each time: one of those locked last (kRecentLocks)
    // is not locked again, one call a table saved for every file. Best
    // effort: a block the heap keeps for reuse keeps its pages, and so their
    // lock, all but always.
    //
    // The blocks are the process's, as their locks are, so the record is
    // too, under a lock, and not thread_local: in a library loaded at run
    // time (the Python module) a thread's first touch of thread_local data
    // allocates it, and where that finds no memory the C library aborts the
    // process, which a batch thread under an address-space limit must not.
    struct Locked {
        const void* block;
        std::size_t size;
    };
    static Locked last[kRecentLocks] = {};
    static std::size_t next = 0;
    static std::mutex mutex;
    if (block == nullptr || size == 0) return;
    std::lock_guard lock(mutex);
    for (const Locked& l : last)
        if (l.block == block && l.size == size) return;
    if (::mlock(block, size) != 0) return;
    last[next] = {block, size};
    next = (next + 1) % kRecentLocks;
#else
    (void)block, (void)size;
#endif
}

void ReleaseBlock(void* block, std::size_t size) {
    if (g_hooks.release != nullptr) [[unlikely]] {
        g_hooks.release(block, size);
        return;
    }
    std::free(block);
}

}  // namespace veltrano
