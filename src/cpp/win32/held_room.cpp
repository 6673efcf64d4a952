// A thread's runtime data is no allocation here: nothing to hold.
#include "held_room.h"

namespace veltrano::detail {

HeldRoom::HeldRoom(std::size_t bytes) noexcept : bytes_(bytes), held_(true) {}

HeldRoom::~HeldRoom() = default;

}  // namespace veltrano::detail
