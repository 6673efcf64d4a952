// Keeping the key and plaintext inside the process.
#ifndef VELTRANO_TOOLS_HARDENING_H
#define VELTRANO_TOOLS_HARDENING_H

#include <cstddef>

namespace tool {

// No core file and no other process's view of this one's memory: the key
// and plaintext stay inside. Call first thing.
void KeepSecretsInProcess();
// Keeps the bytes out of swap where the limits allow it; silently not where
// they do not.
void KeepInMemory(const void* data, std::size_t size);

}  // namespace tool

#endif
