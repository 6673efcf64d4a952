#include "memory.h"

#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#endif

namespace veltrano {

void SecureWipe(void* block, std::size_t size) {
    if (size == 0) return;
#if defined(_WIN32)
    SecureZeroMemory(block, size);
#elif defined(__GLIBC__) || defined(__OpenBSD__) || defined(__FreeBSD__)
    explicit_bzero(block, size);
#else
    volatile unsigned char* p = static_cast<volatile unsigned char*>(block);
    while (size--) *p++ = 0;
#endif
}

namespace {
// Empty unless a test has set it: one well-predicted branch per block.
AllocHooks g_hooks{};
}  // namespace

void SetAllocHooks(const AllocHooks& hooks) { g_hooks = hooks; }

void* AllocateBlock(std::size_t size) {
    if (g_hooks.allocate != nullptr) [[unlikely]]
        return g_hooks.allocate(size);
    return std::malloc(size);
}

void LockBlock(const void* block, std::size_t size) {
#if !defined(_WIN32)
    if (block != nullptr && size > 0) (void)::mlock(block, size);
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
