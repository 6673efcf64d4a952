// Address space held while a batch starts its threads, and let go at the
// end of the scope, so that their first needs find room. Mapped where the
// system does it (posix/held_room.cpp), not allocated, so that the heap's
// own tuning is not moved by it; where a thread's runtime data is no
// allocation (Windows, win32/held_room.cpp), nothing is held.
#ifndef VELTRANO_CPP_HELD_ROOM_H
#define VELTRANO_CPP_HELD_ROOM_H

#include <cstddef>

namespace veltrano::detail {

class HeldRoom {
public:
    explicit HeldRoom(std::size_t bytes) noexcept;
    ~HeldRoom();
    HeldRoom(const HeldRoom&) = delete;
    HeldRoom& operator=(const HeldRoom&) = delete;
    // False when even this could not be had: memory is short already.
    bool held() const noexcept { return held_; }

private:
    std::size_t bytes_;
    void* block_ = nullptr;  // null: nothing to let go
    bool held_ = false;
};

}  // namespace veltrano::detail

#endif
