// Standard error, where the command's messages and its progress line go:
// how each system writes there, erases a line, tells the terminal's width
// and words its error codes (errors.h's Words), in posix/standard_error.cpp
// and win32/standard_error.cpp. errors.cpp and progress.cpp stand on these
// and read alike on both.
#ifndef VELTRANO_TOOLS_STANDARD_ERROR_H
#define VELTRANO_TOOLS_STANDARD_ERROR_H

#include <cstddef>
#include <string>

namespace tool {

// Writes text to stderr at once (on a Windows console as UTF-16, so that
// names show as they are whatever its code page; elsewhere the bytes).
void PutOnStandardError(const std::string& text);
// What erases a progress line left on the screen before a message.
std::string ClearLine();

// The progress line's terminal: whether its width may have changed since
// it was last read, the width (80 when stderr is no terminal), the set-up
// before the first draw, and what ends a line of shown characters.
bool WidthMayHaveChanged();
int TerminalWidth();
void StartLine();
std::string EraseToEnd(std::size_t shown, int width);

}  // namespace tool

#endif
