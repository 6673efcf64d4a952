// The Windows test programs' main: GoogleTest's own, except that the program
// does not end while another of its threads is still starting.
//
// GoogleTest's Windows port watches every thread that uses its per-thread
// state (a SCOPED_TRACE, a failure) from a thread of its own, started at the
// first use: in a program that runs one short test, just before it exits.
// 32-bit Wine can crash a process that exits while one of its threads is
// still starting (a segfault after "[  PASSED  ]", about one run in a
// hundred); once the thread runs, the exit is clean.
#include <windows.h>

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <atomic>

namespace {

// The threads running now, not counting the main one: a thread that starts
// runs the TLS callbacks before its own code, a thread that ends runs them
// last.
std::atomic<long> g_running{0};

void NTAPI CountThreads(PVOID, DWORD reason, PVOID) {
    if (reason == DLL_THREAD_ATTACH) g_running.fetch_add(1);
    if (reason == DLL_THREAD_DETACH) g_running.fetch_sub(1);
}

// The loader calls each pointer between .CRT$XLA and .CRT$XLZ.
extern "C" __attribute__((section(".CRT$XLV"), used)) const PIMAGE_TLS_CALLBACK veltrano_count_threads =
    CountThreads;

// The process's threads besides this one, as the system lists them: those
// that have not yet run the callbacks, or have run them at their end, too.
long OtherThreads() {
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    long others = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == ::GetCurrentProcessId() && entry.th32ThreadID != ::GetCurrentThreadId())
            ++others;
    }
    ::CloseHandle(snapshot);
    return others;
}

// Until every other thread is past its start and none is ending; a thread
// that never runs the callbacks costs the time limit, no failure.
void AwaitStartingThreads() {
    for (int waited = 0; waited < 10000; ++waited) {
        const long others = OtherThreads();
        if (others < 0 || others == g_running.load()) return;
        ::Sleep(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    AwaitStartingThreads();
    return status;
}
