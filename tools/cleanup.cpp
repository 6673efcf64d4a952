// The signal watcher and the registry of what it undoes.
#include "cleanup.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>

#include "errors.h"

namespace tool {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Ample for its few calls, also with a sanitizer's larger frames.
constexpr std::size_t kWatcherStack = std::size_t{256} << 10;

struct Cleanup final : veltrano::AtomicFile::Observer {
    std::mutex mutex;
    std::set<std::string> temporaries;
    int rewindFd = -1;
    off_t rewindTo = 0;
    int terminal = -1;
    termios terminalState{};
    sigset_t watched{};

    std::unique_lock<std::mutex> lock() override { return std::unique_lock(mutex); }
    void created(const std::filesystem::path& path) override { temporaries.insert(path.string()); }
    void removed(const std::filesystem::path& path) override { temporaries.erase(path.string()); }
    void warning(const std::filesystem::path& file, std::string_view what, std::error_code code) override {
        std::string message = "warning: '" + file.string() + "': " + std::string(what);
        if (code) message += ": " + code.message();
        Say(message);
    }
};

Cleanup& Registry() {
    static Cleanup* cleanup = new Cleanup;  // never destroyed: the watcher may outlive main
    return *cleanup;
}

[[noreturn]] void Watch() {
    int signal = 0;
    while (sigwait(&Registry().watched, &signal) != 0) {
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
    if (Registry().terminal >= 0) ::tcsetattr(Registry().terminal, TCSANOW, &Registry().terminalState);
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

void StartSignalWatcher() {
    sigset_t& set = Registry().watched;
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

veltrano::AtomicFile::Observer& TemporaryCleanup() { return Registry(); }

void RegisterOutputRewind(int fd, off_t offset) {
    auto lock = Registry().lock();
    Registry().rewindFd = fd;
    Registry().rewindTo = offset;
}

void UnregisterOutputRewind() {
    auto lock = Registry().lock();
    Registry().rewindFd = -1;
}

void CutBack(int fd, off_t offset) {
    if (::ftruncate(fd, offset) == 0) ::lseek(fd, offset, SEEK_SET);
}

void RegisterTerminal(int fd) {
    auto lock = Registry().lock();
    if (::tcgetattr(fd, &Registry().terminalState) == 0) Registry().terminal = fd;
}

void UnregisterTerminal() {
    auto lock = Registry().lock();
    Registry().terminal = -1;
}

}  // namespace tool
