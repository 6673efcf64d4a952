// File descriptors: the standard streams that were closed at start-up,
// and the command's way of opening its input.
#ifndef VELTRANO_TOOLS_DESCRIPTORS_H
#define VELTRANO_TOOLS_DESCRIPTORS_H

#include <cstdint>
#include <filesystem>
#include <string>

#include "system/files.h"

namespace tool {

// Gives each of descriptors 0 to 2 that is closed at start-up /dev/null, so
// that no file the command opens takes its number; call first thing.
void ReserveStandardStreams();
// Fails (EBADF) when fd was one of those closed standard streams.
void RequireStandardStream(int fd, const std::string& name);
// Whether path names standard stream fd (0 to 2): "-", the command's own
// name for it, one of the system's names (/dev/stdin, /dev/fd/0,
// /proc/self/fd/0 for 0), or a file that is the one open there, which a
// stream closed at start-up never is.
bool NamesStandardStream(const std::string& path, int fd);
// Whether an input is read as standard input: as NamesStandardStream says,
// except that where standard input is a character device (a terminal,
// /dev/null) only its own names are. Such a device read by another name
// gives the bytes reading the stream gives, with no position to keep, and
// a run over many files then need not look up each of them.
bool ReadsAsStandardInput(const std::string& input);

// Whether descriptor fd is a terminal (on Windows a console: never NUL,
// which is a character device too).
bool IsTerminal(int fd);

// The path a name of the command line stands for (UTF-8 on Windows, never
// through a code page), and a path's name as messages say it.
std::filesystem::path PathOf(const std::string& name);
std::string NameOf(const std::filesystem::path& path);
// What ends a directory's name in a path (on Windows a drive's "C:" too),
// and what a name never holds, as a suffix must be one.
#ifdef _WIN32
inline constexpr const char* kSeparators = "/\\:";
inline constexpr const char* kNotInNames = "/\\:*?\"<>|";
#else
inline constexpr const char* kSeparators = "/";
inline constexpr const char* kNotInNames = "/";
#endif

// The size of a job's input where it is a regular file (or standard input
// one), for the progress line; 0 where it is not known.
std::uint64_t KnownSize(const std::string& input, bool standardInput);

// The input file of a job, open for reading (on Windows shared for reading
// alone: a file another program is writing is refused); name for messages.
// A directory is refused as OpenInputFailure says. Throws Error.
int OpenInput(const std::string& path, const std::string& name);

// A file descriptor, closed at the end of its scope unless only borrowed.
using veltrano::system::Fd;

}  // namespace tool

#endif
