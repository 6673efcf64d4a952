// The CPUs this process may run on, on Windows: its affinity mask, which
// covers its processor group (up to 64 CPUs).
#include <bit>
#include <thread>

#include "windows_error.h"
#include "veltrano.hpp"

namespace veltrano {

unsigned usable_cpus() noexcept {
    DWORD_PTR process = 0, system = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0)
        return static_cast<unsigned>(std::popcount(static_cast<std::uintptr_t>(process)));
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace veltrano
