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

namespace veltrano::detail {

// Signalled once a run failed; a read that waits polls it too.
class Wake {
public:
    Wake() noexcept;
    ~Wake();
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;
#ifdef _WIN32
    bool usable() const noexcept { return event_ != nullptr; }
#else
    bool usable() const noexcept { return fd_ >= 0; }
#endif
    void Signal() noexcept;

private:
    friend std::optional<std::size_t> ReadFull(int, std::span<std::byte>, const std::filesystem::path&,
                                               const Wake*, std::size_t&);
#ifdef _WIN32
    void* event_;  // an event object's HANDLE
    // The reading thread, whose read that waits the signal cancels, and
    // whether it is between its look at the event and the read's end.
    mutable std::atomic<void*> reader_{nullptr};
    mutable std::atomic<bool> reading_{false};
#else
    int fd_;
#endif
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
