// The progress line on stderr; the command's messages (errors.h) clear it
// first.
#ifndef VELTRANO_TOOLS_PROGRESS_H
#define VELTRANO_TOOLS_PROGRESS_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace tool {

// Shared count of bytes written, for the progress line.
struct Progress {
    std::atomic<std::uint64_t> done{0};
};

// Draws a progress line on stderr while alive.
class ProgressLine {
public:
    // total 0: unknown.
    ProgressLine(Progress& progress, std::uint64_t total);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The line itself: a bar, the percentage, done of total, rate and ETA, fitted
// into width columns; what does not fit is left out, the bar first.
std::string FormatProgress(std::uint64_t done, std::uint64_t total, double seconds, int width);

}  // namespace tool

#endif
