// The registry behind cleanup.h, shared by the portable part (cleanup.cpp)
// and each system's undoing of it (posix/cleanup.cpp, win32/cleanup.cpp).
#ifndef VELTRANO_TOOLS_CLEANUP_REGISTRY_H
#define VELTRANO_TOOLS_CLEANUP_REGISTRY_H

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <set>

#include "veltrano.hpp"

namespace tool {

// What a run has half done: the temporaries the writer made and a
// redirected standard output's offset at the run's start. Its mutex is the
// writer's lock, so the undoing never sees a file change hands.
struct Cleanup final : veltrano::AtomicFile::Observer {
    std::mutex mutex;
    std::set<std::filesystem::path::string_type> temporaries;
    int rewindFd = -1;
    off_t rewindTo = 0;

    std::unique_lock<std::mutex> lock() override { return std::unique_lock(mutex); }
    void created(const std::filesystem::path& path) override { temporaries.insert(path.native()); }
    void removed(const std::filesystem::path& path) override { temporaries.erase(path.native()); }
    void warning(const std::filesystem::path& file, std::string_view what, std::error_code code) override;
};

// Never destroyed: what undoes it may run after main has returned.
Cleanup& Registry();

}  // namespace tool

#endif
