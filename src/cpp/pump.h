// The C++ face's one way of carrying a stream from a descriptor to a
// descriptor: transform_stream, the file helpers and a batch thread with a
// file to itself all go through Pump.
#ifndef VELTRANO_CPP_PUMP_H
#define VELTRANO_CPP_PUMP_H

#include <atomic>
#include <cstdint>
#include <filesystem>

#include "veltrano.hpp"

namespace veltrano::detail {

// The two ends, and their names for errors.
struct PumpEnds {
    int in;
    const std::filesystem::path& inName;
    int out;
    const std::filesystem::path& outName;
};

// Carries everything from ends.in, from where it stands, through the stream
// to ends.out, and returns the bytes carried. With more than one CPU a
// reader and a writer thread run beside the calling thread's transform, so
// the three overlap (on two, for a regular input, one thread that reads and
// writes, the transform's helping with the writes); with one CPU, or when the ring or the threads cannot be
// had, this thread does all three in turn. left is what a regular input
// holds from where it stands, or -1 (InputExtent). progress, when not null,
// is moved on (relaxed) by each piece written. Throws FileError (read with
// inName, write with outName) or std::bad_alloc; wipes what its buffers held.
std::uint64_t Pump(const PumpEnds& ends, Stream& stream, Direction direction,
                   std::atomic<std::uint64_t>* progress, std::int64_t left);

// What a regular input holds from where it stands (-1 for anything else),
// and whether that is its length: procfs and sysfs show 0 or a page
// whatever they hold, and keep no blocks.
struct InputExtent {
    std::int64_t left = -1;
    bool exact = false;
};
InputExtent ExtentOf(int fd);

// An input that held `expected` bytes, by an exact extent, gave `got`. One
// that ended short shrank while it was read: the bytes read are no whole
// state of the file, and that is FileError shrank. One that grew had every
// byte read: the observer is told, when there is one.
void CheckLength(std::int64_t expected, std::uint64_t got, const std::filesystem::path& input,
                 AtomicFile::Observer* observer);

}  // namespace veltrano::detail

#endif
