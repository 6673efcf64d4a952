// What -r asks of the system: whether an input is a directory to walk, and
// when two outputs are one file by the system's rules for names.
#ifndef VELTRANO_TOOLS_TREES_H
#define VELTRANO_TOOLS_TREES_H

#include <string>

namespace tool {

// The input names a directory, following a link as any input is followed:
// a link named on the command line is what the user points at.
bool IsDirectoryInput(const std::string& input);

// The output's name as the system compares names: two outputs with one key
// are one file. On POSIX the bytes as they are; on Windows, whose volumes
// compare names without regard to case, the name in upper case (as the
// file system's own table maps each letter), so that Report.txt and
// REPORT.TXT from two inputs are refused, not written over each other.
std::string TargetKey(const std::string& output);

}  // namespace tool

#endif
