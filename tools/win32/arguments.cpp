// The arguments as Windows holds them, UTF-16, each to the UTF-8 that the
// rest of the command works in, so that any file name works.
#include <cwchar>
#include <string>
#include <vector>

#include "arguments.h"
#include "errors.h"
#include "native.h"

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> words;
    for (int i = 0; i < argc; ++i) {
        auto word = tool::Utf8(argv[i], std::wcslen(argv[i]));
        if (!word) {
            tool::SayUsage(tool::ArgumentNotUnicode(i));
            return tool::kExitUsage;
        }
        words.push_back(std::move(*word));
    }
    std::vector<char*> pointers;
    for (auto& word : words) pointers.push_back(word.data());
    pointers.push_back(nullptr);
    return tool::Command(argc, pointers.data());
}
