#include "descriptors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

#include "errors.h"
#include "posix/stream_names.h"
#include "system/identity.h"

namespace tool {
namespace {
bool g_closed[3] = {};
}

void ReserveStandardStreams() {
    for (int fd = 0; fd < 3; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        g_closed[fd] = true;
        // open takes the lowest free number, which is this one.
        if (::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) break;
    }
}

void RequireStandardStream(int fd, const std::string& name) {
    if (fd >= 0 && fd < 3 && g_closed[fd]) Fail(fd == 0 ? "read" : "write", name, EBADF);
}

bool NamesStandardStream(const std::string& path, int fd, const struct stat* named) {
    // Made once: a run over many files asks for each of them.
    static const std::string kNames[3][3] = {{"/dev/stdin", "/dev/fd/0", "/proc/self/fd/0"},
                                             {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"},
                                             {"/dev/stderr", "/dev/fd/2", "/proc/self/fd/2"}};
    if (path == "-" || path == kNames[fd][0] || path == kNames[fd][1] || path == kNames[fd][2]) return true;
    // The /dev/null that stands in for a closed stream is not that stream.
    if (g_closed[fd] || named == nullptr) return false;
    // Looked at once: the streams stay the files they are for the whole
    // run, and a run over many files asks for each of them.
    static const auto kOpen = [] {
        std::array<std::optional<struct stat>, 3> open;
        for (int i = 0; i < 3; ++i)
            if (struct stat st {}; ::fstat(i, &st) == 0) open[static_cast<std::size_t>(i)] = st;
        return open;
    }();
    const auto& open = kOpen[static_cast<std::size_t>(fd)];
    return open && veltrano::system::SameFile(*named, *open);
}

bool NamesStandardStream(const std::string& path, int fd) {
    struct stat named {};
    return NamesStandardStream(path, fd, ::stat(path.c_str(), &named) == 0 ? &named : nullptr);
}

bool ReadsAsStandardInput(const std::string& input) {
    static const bool device = [] {
        struct stat st {};
        return ::fstat(STDIN_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
    }();
    return device ? NamesStandardStream(input, STDIN_FILENO, nullptr) : NamesStandardStream(input, STDIN_FILENO);
}

bool IsTerminal(int fd) { return ::isatty(fd) != 0; }

std::uint64_t KnownSize(const std::string& input, bool standardInput) {
    struct stat st {};
    const int rc = standardInput ? ::fstat(STDIN_FILENO, &st) : ::stat(input.c_str(), &st);
    return rc == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
}

std::filesystem::path PathOf(const std::string& name) { return name; }
std::string NameOf(const std::filesystem::path& path) { return path.string(); }

int OpenInput(const std::string& path, const std::string& name) {
    veltrano::system::Input in;
    if (const auto error = veltrano::system::OpenInput(path.c_str(), in)) {
        if (error == std::errc::is_a_directory) throw OpenInputFailure(name, error);
        Fail("open", name, error.value());
    }
    return in.fd.release();
}


}  // namespace tool
