// std::mutex and std::condition_variable for the win32-thread MinGW runtime,
// whose libstdc++ (GCC 12) leaves them out. GoogleTest's Windows port and
// the test kit need them; the Windows test programs hardly contend, so a
// spin lock does. Force-included into the cross build's test programs only:
// the DLL never sees it.
#pragma once

#include <condition_variable>
#include <mutex>

#if !defined(_GLIBCXX_HAS_GTHREADS)
#include <atomic>

namespace std {

class mutex {
public:
    constexpr mutex() noexcept = default;
    mutex(const mutex&) = delete;
    mutex& operator=(const mutex&) = delete;

    void lock() noexcept {
        while (flag_.test_and_set(memory_order_acquire)) {
        }
    }
    bool try_lock() noexcept { return !flag_.test_and_set(memory_order_acquire); }
    void unlock() noexcept { flag_.clear(memory_order_release); }

private:
    atomic_flag flag_;
};

class condition_variable {
public:
    // Waiters poll their predicate with the lock released in between, so
    // a notification needs no bookkeeping.
    void notify_one() noexcept {}
    void notify_all() noexcept {}
    void wait(unique_lock<mutex>& lock) {
        lock.unlock();
        lock.lock();
    }
    template <typename Predicate>
    void wait(unique_lock<mutex>& lock, Predicate ready) {
        while (!ready()) wait(lock);
    }
};

}  // namespace std
#endif
