// The command line as each system hands it over. The entry point is each
// system's (posix/arguments.cpp, win32/arguments.cpp): it gives Command the
// arguments as UTF-8 words, as the rest of the command reads them.
#ifndef VELTRANO_TOOLS_ARGUMENTS_H
#define VELTRANO_TOOLS_ARGUMENTS_H

#include <string>
#include <vector>

namespace tool {

// The options, the run and its messages (main.cpp); the exit status.
int Command(int argc, char** argv);

// The inputs with each * and ? pattern in a name replaced by the files it
// matches, as dir lists them, sorted; a pattern that matches nothing is an
// error naming it. The shells of Windows expand none; on POSIX the shell
// has, and the inputs stay as they are. folders: folders match too, for -r
// to walk.
std::vector<std::string> ExpandWildcards(std::vector<std::string> inputs, bool folders);

}  // namespace tool

#endif
