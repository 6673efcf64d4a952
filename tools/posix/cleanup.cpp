// The signal watcher: on a terminating signal it undoes what the registry
// holds, restores the terminal, and ends the process by that signal.
#include "cleanup.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include "cleanup_registry.h"
#include "errors.h"

namespace tool {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Ample for its few calls, also with a sanitizer's larger frames.
constexpr std::size_t kWatcherStack = std::size_t{256} << 10;

// The system's part of the registry, under its mutex: the terminal to
// restore and the signals the watcher waits for.
struct Watched {
    int terminal = -1;
    termios terminalState{};
    sigset_t signals{};
};

Watched& State() {
    static Watched* state = new Watched;  // never destroyed: the watcher may outlive main
    return *state;
}

[[noreturn]] void Watch() {
    int signal = 0;
    while (sigwait(&State().signals, &signal) != 0) {
    }
    // Held until the process ends: nothing names or removes a file after
    // this point.
    Registry().mutex.lock();
    for (const auto& path : Registry().temporaries) ::unlink(path.c_str());
    if (Registry().rewindFd >= 0) {
        // Writes still under way go nowhere from now on; then the file is
        // cut back through a descriptor of its own.
        const int file = ::dup(Registry().rewindFd);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) ::dup2(null, Registry().rewindFd);
        if (file >= 0) CutBack(file, Registry().rewindTo);
    }
    if (State().terminal >= 0) ::tcsetattr(State().terminal, TCSANOW, &State().terminalState);
    // End by the signal itself, so the caller sees how the run ended.
    ::signal(signal, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}

}  // namespace

void Cleanup::warning(const std::filesystem::path& file, std::string_view what, std::error_code code) {
    Say(FileWarning(file.string(), what, code));
}

void StartSignalWatcher() {
    sigset_t& set = State().signals;
    sigemptyset(&set);
    for (int s : kSignals) {
        // What the caller ignored (nohup, "&" in a script) stays ignored:
        // a blocked signal would be queued for sigwait instead.
        struct sigaction action {};
        if (::sigaction(s, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) continue;
        sigaddset(&set, s);
    }
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A small stack, so that the watcher starts where the address space is
    // short. Where no thread at all can be had, the signals are let through
    // again: they then end the run without the cleanup, as SIGKILL would,
    // rather than being held back for a watcher that never runs.
    pthread_attr_t attributes;
    pthread_t watcher;
    bool started = false;
    if (pthread_attr_init(&attributes) == 0) {
        pthread_attr_setstacksize(&attributes, kWatcherStack);
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        started = pthread_create(&watcher, &attributes, [](void*) -> void* { Watch(); }, nullptr) == 0;
        pthread_attr_destroy(&attributes);
    }
    if (!started) pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void CutBack(int fd, off_t offset) {
    if (::ftruncate(fd, offset) == 0) ::lseek(fd, offset, SEEK_SET);
}

void RegisterTerminal(int fd) {
    auto lock = Registry().lock();
    if (::tcgetattr(fd, &State().terminalState) == 0) State().terminal = fd;
}

void UnregisterTerminal() {
    auto lock = Registry().lock();
    State().terminal = -1;
}

}  // namespace tool
