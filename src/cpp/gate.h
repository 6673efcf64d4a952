// A value that threads wait on until another thread changes it: how the
// pump's and the batch's helpers wait to start, once a run, and how the
// batch waits for its helpers to be ready. A mutex and a
// condition variable rather than std::atomic's wait, which loses wake-ups
// in the MinGW-w64 runtime (GCC 12) when the machine is busy.
#ifndef VELTRANO_CPP_GATE_H
#define VELTRANO_CPP_GATE_H

#include <condition_variable>
#include <mutex>

namespace veltrano::detail {

template <typename T>
class Gate {
public:
    explicit Gate(T value) : value_(value) {}
    void Set(T value) {
        {
            std::lock_guard lock(mutex_);
            value_ = value;
        }
        changed_.notify_all();
    }
    // Waits while the value is `value`; returns the one it changed to.
    T WaitWhile(T value) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return value_ != value; });
        return value_;
    }
    // For a count: threads add themselves, another waits for them all.
    void Add(T amount) {
        {
            std::lock_guard lock(mutex_);
            value_ += amount;
        }
        changed_.notify_all();
    }
    void WaitUntilAtLeast(T value) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return value_ >= value; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    T value_;
};

}  // namespace veltrano::detail

#endif
