// The arguments as the shell gave them: bytes, its patterns expanded.
#include "arguments.h"

std::vector<std::string> tool::ExpandWildcards(std::vector<std::string> inputs, bool) { return inputs; }

int main(int argc, char** argv) { return tool::Command(argc, argv); }
