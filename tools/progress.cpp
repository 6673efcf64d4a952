// The progress line: redrawn four times a second from its own thread, fitted
// to the terminal's width, read again whenever it may have changed.
#include "progress.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "errors.h"
#include "standard_error.h"

namespace tool {
namespace {

std::string Amount(double bytes) {
    char text[32];
    if (bytes >= 1024.0 * 1024 * 1024)
        std::snprintf(text, sizeof text, "%.2f GiB", bytes / (1024.0 * 1024 * 1024));
    else
        std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024));
    return text;
}

// Rounded to whole seconds before it is split, so 59.6 gives 1:00 and never 0:60.
std::string Clock(double seconds) {
    const auto s = static_cast<long>(seconds + 0.5);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

}  // namespace

std::string FormatProgress(std::uint64_t done, std::uint64_t total, double seconds, int width) {
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    // The fields in the order they are given up when the line is too wide.
    std::vector<std::string> fields;
    if (total == 0) {
        fields = {Amount(static_cast<double>(done)), Amount(rate) + "/s"};
    } else {
        const double fraction =
            done >= total ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
        char percent[8];
        std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100));
        std::string eta = "--:--";
        // The min keeps the unsigned subtraction from wrapping when done exceeds total; the ETA is
        // then 0:00.
        if (rate > 0) eta = Clock(static_cast<double>(total - std::min(done, total)) / rate);
        fields = {percent, Amount(static_cast<double>(done)) + " of " + Amount(static_cast<double>(total)),
                  Amount(rate) + "/s", "ETA " + eta};
    }
    // The last column is left free: some terminals wrap on writing it.
    const std::size_t room = static_cast<std::size_t>(std::max(width - 1, 1));
    const auto join = [](const std::vector<std::string>& parts, std::size_t count) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0) text.append("  ");
            text.append(parts[i]);
        }
        return text;
    };
    // Fields go from the back, ETA first and then the rate. The first one stays whatever the
    // width, and is cut short if even it is too wide.
    std::size_t count = fields.size();
    while (count > 1 && join(fields, count).size() > room) --count;
    std::string text = join(fields, count);
    if (text.size() > room) text.resize(room);
    // The bar takes what is left, within reason; too short a bar says nothing.
    constexpr std::size_t kMinBar = 10, kMaxBar = 50;
    // The 3 is two brackets and the space after them. At width 80 room is 79, so 40 characters of
    // text leave a bar of 36; a dropped field means no bar.
    if (total != 0 && count == fields.size() && text.size() + 3 + kMinBar <= room) {
        const std::size_t inner = std::min(kMaxBar, room - text.size() - 3);
        const double fraction =
            done >= total ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
        const auto filled = static_cast<std::size_t>(fraction * static_cast<double>(inner));
        std::string bar(inner + 3, ' ');
        bar.front() = '[';
        // filled cannot exceed inner, since fraction is at most 1, so the unsigned difference does
        // not wrap.
        bar.replace(1, inner, std::string(filled, '#') + std::string(inner - filled, '.'));
        bar[inner + 1] = ']';
        text.insert(0, bar);
    }
    return text;
}

// State shared by the owner and the drawing thread: mutex guards stopping, while width is touched
// by the drawing thread alone. progress is a reference, so the caller's count must outlive the
// line.
struct ProgressLine::Impl {
    Impl(Progress& p, std::uint64_t t) : progress(p), total(t) {}
    Progress& progress;
    std::uint64_t total;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::mutex mutex;
    std::condition_variable stop;
    bool stopping = false;
    int width = 80;
    std::thread thread;

    void Draw() {
        if (WidthMayHaveChanged()) width = TerminalWidth();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        std::string line = "\r";
        line.append(FormatProgress(progress.done, total, elapsed.count(), width));
        // The leading carriage return takes no column, hence the 1 taken off.
        line.append(EraseToEnd(line.size() - 1, width));
        PutProgress(line, true);
    }

    // Waits up to 250 ms between draws and holds the mutex while drawing. Once stopping is set it
    // draws a last time, so the line left on screen shows the count at the end, then moves to a
    // new line.
    void Run() {
        std::unique_lock lock(mutex);
        while (!stop.wait_for(lock, std::chrono::milliseconds(250), [&] { return stopping; })) Draw();
        Draw();
        PutProgress("\n", false);
    }
};

ProgressLine::ProgressLine(Progress& progress, std::uint64_t total)
    : impl_(new Impl{progress, total}) {
    StartLine();
    try {
        impl_->thread = std::thread([this] { impl_->Run(); });
    } catch (const std::system_error&) {
        // No thread to draw it: the run goes on without the line.
    }
}

// Setting the flag under the mutex means the thread cannot miss the wake-up between testing it and
// sleeping. The join comes before impl_ is freed, as the thread still uses it; if no thread could
// be started, there is nothing to join.
ProgressLine::~ProgressLine() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->stop.notify_all();
    if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace tool
