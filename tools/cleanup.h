// What must be undone when a signal ends the run: temporary files that
// would otherwise be left, a redirected standard output that holds part of
// a run, and a terminal with echo off.
#ifndef VELTRANO_TOOLS_CLEANUP_H
#define VELTRANO_TOOLS_CLEANUP_H

#include <sys/types.h>

#include "veltrano.hpp"

namespace tool {

// Blocks the terminating signals in every thread (call before starting any)
// and starts the thread that, on one of them, removes registered files,
// rewinds a redirected standard output and restores the terminal, then ends
// the process by that signal. A signal ignored at start-up (nohup, a
// background job of a script) stays ignored.
void StartSignalWatcher();
// Registers the temporaries of file outputs; its lock keeps the watcher out
// while a file changes hands. It tells the user of what fell short without
// failing a file (see AtomicFile::Observer::warning) as warnings.
veltrano::AtomicFile::Observer& TemporaryCleanup();
// Standard output is cut back to offset if the run is ended by a signal.
void RegisterOutputRewind(int fd, off_t offset);
void UnregisterOutputRewind();
// Cuts the file back to offset and puts the position there.
void CutBack(int fd, off_t offset);
void RegisterTerminal(int fd);  // its state now is restored
void UnregisterTerminal();

}  // namespace tool

#endif
