// The CPUs this process may run on: what a batch asked for 0 threads runs,
// and whether the pump has cores for its three stages.
#include <sched.h>

#include <algorithm>
#include <thread>

#include "veltrano.hpp"

namespace veltrano {

unsigned usable_cpus() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace veltrano
