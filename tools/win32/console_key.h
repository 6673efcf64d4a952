// The key typed on the Windows console, with echo off: what KeyFromPrompt
// is on a POSIX terminal.
#ifndef VELTRANO_TOOLS_WIN32_CONSOLE_KEY_H
#define VELTRANO_TOOLS_WIN32_CONSOLE_KEY_H

#include <memory>

#include "secret_buffer.h"

namespace tool {

// Asks on the console (CONIN$ and CONOUT$, wherever the standard streams
// go) with echo off; twice when confirm is set. The console gives UTF-16:
// the key is its UTF-8, so a key typed here is the same key as the same
// text typed on a UTF-8 terminal on Linux. Usage errors: no console, an
// empty key, one longer than kMaxKeySourceBytes, text that is not valid
// UTF-16, keys that do not match.
std::unique_ptr<SecretBuffer> KeyFromConsole(bool confirm);

// Puts the console's input mode back as it was before a prompt, for a
// Ctrl-C or close handler; does nothing when no prompt is showing.
void RestoreConsoleInput() noexcept;

}  // namespace tool

#endif
