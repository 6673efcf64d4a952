// Heap blocks and wiping for secret memory. Every block that holds key
// material or data comes from AllocateBlock and goes back through
// ReleaseBlock, so tests can fail allocations and inspect releases in the
// very objects that ship.
#ifndef VELTRANO_ENGINE_MEMORY_H
#define VELTRANO_ENGINE_MEMORY_H

#include <cstddef>

namespace veltrano {

// Overwrites size bytes with zeros in a way the optimiser cannot remove.
void SecureWipe(void* block, std::size_t size);

// malloc; nullptr on failure.
void* AllocateBlock(std::size_t size);

// Keeps a block that holds key material out of swap where the system's
// limit on locked memory allows; silent where it does not. Its pages stay
// locked after the block is released (they may hold other locked blocks
// too), for as long as the heap keeps them.
void LockBlock(const void* block, std::size_t size);

// Frees a block from AllocateBlock. The caller wipes it first when it held
// secrets; size is the size it was allocated with.
void ReleaseBlock(void* block, std::size_t size);

// Wipes a secret block over its whole size and releases it. Null is a no-op.
inline void ReleaseSecretBlock(void* block, std::size_t size) {
    if (block == nullptr) return;
    SecureWipe(block, size);
    ReleaseBlock(block, size);
}

// For tests: routes every allocation and release through the given
// functions (both set, or both null to restore malloc and free). Not
// exported; set it only while no other thread allocates.
struct AllocHooks {
    void* (*allocate)(std::size_t size);
    void (*release)(void* block, std::size_t size);
};
void SetAllocHooks(const AllocHooks& hooks);

}  // namespace veltrano

#endif
