// Carrying a file through a key stream, with reading, transforming and
// writing overlapped.
#ifndef VELTRANO_TOOLS_PIPELINE_H
#define VELTRANO_TOOLS_PIPELINE_H

#include <string>

#include "errors.h"
#include "progress.h"
#include "veltrano.hpp"

namespace tool {

// Carries everything from inFd, from where it stands, through the stream to
// outFd, reading, transforming and writing at the same time. Throws Error;
// wipes its buffers. A regular input that ends short of the size it had at
// the start shrank while it was read: that is an error ("file size changed
// while reading"), since the bytes read are no whole state of the file. One
// that grew is carried through to its end, with a warning.
void Pump(int inFd, const std::string& inName, int outFd, const std::string& outName,
          veltrano::Stream& stream, veltrano::Direction direction, Progress& progress);

}  // namespace tool

#endif
