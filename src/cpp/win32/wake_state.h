// What a Wake holds on Windows: an event object, and the reading thread,
// whose read that waits the signal cancels, with whether it is between its
// look at the event and the read's end.
#ifndef VELTRANO_CPP_WIN32_WAKE_STATE_H
#define VELTRANO_CPP_WIN32_WAKE_STATE_H

#include <atomic>

namespace veltrano::detail {

struct WakeState {
    void* event = nullptr;  // an event object's HANDLE
    mutable std::atomic<void*> reader{nullptr};
    mutable std::atomic<bool> reading{false};
};

}  // namespace veltrano::detail

#endif
