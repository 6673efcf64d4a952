// Errors, and what must be undone when a signal ends the run: temporary
// files that would otherwise be left, and a terminal with echo off.
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <thread>

#include "tool.h"

namespace tool {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

struct Cleanup {
    std::mutex mutex;
    std::set<std::string> temporaries;
    int terminal = -1;
    termios terminalState{};
};

Cleanup& State() {
    static Cleanup* cleanup = new Cleanup;  // never destroyed: the watcher may outlive main
    return *cleanup;
}

sigset_t Watched() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kSignals) sigaddset(&set, s);
    return set;
}

[[noreturn]] void Watch() {
    const sigset_t set = Watched();
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    // Held until the process ends: nothing commits a file after this point.
    State().mutex.lock();
    for (const auto& path : State().temporaries) ::unlink(path.c_str());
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

void Fail(const std::string& what, const std::string& path, int error) {
    throw Error(kExitFailure, "cannot " + what + " '" + path + "': " + std::strerror(error));
}

void Usage(const std::string& message) { throw Error(kExitUsage, message); }

void StartSignalWatcher() {
    const sigset_t set = Watched();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(Watch).detach();
}

std::unique_lock<std::mutex> LockCleanup() { return std::unique_lock(State().mutex); }

void RegisterTemporary(const std::string& path) { State().temporaries.insert(path); }

void UnregisterTemporary(const std::string& path) { State().temporaries.erase(path); }

void RegisterTerminal(int fd) {
    auto lock = LockCleanup();
    if (::tcgetattr(fd, &State().terminalState) == 0) State().terminal = fd;
}

void UnregisterTerminal() {
    auto lock = LockCleanup();
    State().terminal = -1;
}

}  // namespace tool
