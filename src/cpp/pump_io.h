// What the pump asks of the system: whole reads and writes of descriptors,
// a wake-up that ends a read waiting on a quiet pipe, and a hint for huge
// pages. POSIX in posix/pump_io.cpp, Windows in win32/pump_io.cpp.
#ifndef VELTRANO_CPP_PUMP_IO_H
#define VELTRANO_CPP_PUMP_IO_H

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>

#ifdef _WIN32
#include "win32/wake_state.h"
#else
#include "posix/wake_state.h"
#endif

namespace veltrano::detail {

// Signalled once a run failed; a read that waits polls it too.
class Wake {
public:
    Wake() noexcept;
    ~Wake();
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;
    bool usable() const noexcept;
    void Signal() noexcept;

private:
    friend std::optional<std::size_t> ReadFull(int, std::span<std::byte>, const std::filesystem::path&,
                                               const Wake*, std::size_t&);
    WakeState state_;  // the system's: posix/wake_state.h, win32/wake_state.h
};

// Fills data unless the input ends first; pipes give short reads. With a
// wake (not null), a read that would wait first waits on it too and returns
// nothing once it is signalled: the run has failed elsewhere. filled keeps
// the most bytes the buffer has held, for the wipe. FileError read.
std::optional<std::size_t> ReadFull(int fd, std::span<std::byte> data, const std::filesystem::path& name,
                                    const Wake* wake, std::size_t& filled);

// All of data, or FileError write.
void WriteFull(int fd, std::span<const std::byte> data, const std::filesystem::path& name);

// Asks for huge pages over the block, where the system has them.
void AdviseHugePages(std::byte* block, std::size_t size) noexcept;

}  // namespace veltrano::detail

#endif
