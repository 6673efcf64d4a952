/*
 * Reserves a range of addresses with an inaccessible mapping that sets no memory aside, notes a
 * failure instead of throwing, and unmaps on destruction.
 */
#include "held_room.h"

#include <sys/mman.h>

namespace veltrano::detail {

HeldRoom::HeldRoom(std::size_t bytes) noexcept : bytes_(bytes) {
    void* block = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    held_ = block != MAP_FAILED;
    if (held_) block_ = block;
}

HeldRoom::~HeldRoom() {
    if (block_ != nullptr) ::munmap(block_, bytes_);
}

}  // namespace veltrano::detail
