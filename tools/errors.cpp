#include "errors.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace tool {
namespace {

// Everything the command prints to stderr goes through this lock, so a
// message never lands in the middle of the progress line.
std::mutex g_stderrMutex;
bool g_lineShown = false;  // a progress line is on the screen, unfinished

void Put(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

Error Failure(const std::string& what, const std::string& path, int error) {
    return Error(kExitFailure, "cannot " + what + " '" + path + "': " + std::strerror(error));
}

void Fail(const std::string& what, const std::string& path, int error) { throw Failure(what, path, error); }

void Usage(const std::string& message) { throw Error(kExitUsage, message); }

Error OpenInputFailure(const std::string& path, int error) {
    Error failure = Failure("open", path, error);
    if (error != EISDIR) return failure;
    return Error(kExitFailure, failure.what() + std::string(" (a directory goes as an archive: tar c '") +
                                   path + "' | veltrano encrypt ...)");
}

Error OutOfMemory() { return Error(kExitFailure, "out of memory"); }

void Say(const std::string& message) {
    std::lock_guard lock(g_stderrMutex);
    std::string text;
    if (g_lineShown) text = "\r\x1b[K";  // no tail of the bar stays behind
    text += "veltrano: " + message + "\n";
    Put(text);
}

void PutProgress(const std::string& text, bool shown) {
    std::lock_guard lock(g_stderrMutex);
    Put(text);
    g_lineShown = shown;
}

}  // namespace tool
