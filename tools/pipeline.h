// Carrying files through key streams: one file with reading, transforming
// and writing overlapped, or two files side by side in one thread.
#ifndef VELTRANO_TOOLS_PIPELINE_H
#define VELTRANO_TOOLS_PIPELINE_H

#include <optional>
#include <string>

#include "errors.h"
#include "progress.h"
#include "veltrano.hpp"

namespace tool {

// The CPUs this process may run on.
unsigned UsableCores();

// Carries everything from inFd, from where it stands, through the stream to
// outFd, reading, transforming and writing at the same time. Throws Error;
// wipes its buffers.
void Pump(int inFd, const std::string& inName, int outFd, const std::string& outName,
          veltrano::Stream& stream, bool encrypting, Progress& progress);

// One file's part in PumpPair: its descriptors, names for messages, its
// stream, and how it stopped.
struct Leg {
    int in;
    const std::string& inName;
    int out;
    const std::string& outName;
    veltrano::Stream& stream;
    bool ended = false;          // all of its input is written
    std::optional<Error> error = {};  // it failed: it is left where it stopped
};

// Carries two files on together, block by block, their transforms in one
// engine loop, until at least one has ended or failed. A failure of one
// never stops the other mid-block: what the survivor read is written, so it
// can go on from where it stands. Wipes its buffers.
void PumpPair(Leg& first, Leg& second, bool encrypting, Progress& progress);

}  // namespace tool

#endif
