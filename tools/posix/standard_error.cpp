// Standard error on POSIX: bytes as they are, a line erased by an escape
// sequence, and the width read again after SIGWINCH.
#include "standard_error.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <system_error>

#include "errors.h"

namespace tool {
namespace {

volatile std::sig_atomic_t g_resized = 1;
extern "C" void OnResize(int) { g_resized = 1; }

}  // namespace

void PutOnStandardError(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

std::string ClearLine() { return "\r\x1b[K"; }

std::string Words(std::error_code code) { return code.message(); }

bool WidthMayHaveChanged() {
    if (!g_resized) return false;
    g_resized = 0;
    return true;
}

int TerminalWidth() {
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

void StartLine() {
    struct sigaction action {};
    action.sa_handler = OnResize;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGWINCH, &action, nullptr);
}

std::string EraseToEnd(std::size_t, int) { return "\x1b[K"; }

}  // namespace tool
