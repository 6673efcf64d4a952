// What a Wake holds on POSIX: an eventfd, which a waiting read polls.
#ifndef VELTRANO_CPP_POSIX_WAKE_STATE_H
#define VELTRANO_CPP_POSIX_WAKE_STATE_H

namespace veltrano::detail {

struct WakeState {
    int fd = -1;
};

}  // namespace veltrano::detail

#endif
