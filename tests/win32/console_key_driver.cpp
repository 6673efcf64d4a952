// Runs the command's console prompt once and writes what came of it to a
// file, since the console itself is the prompt's:
//
//   console_key_driver once|confirm RESULT
//
// RESULT gets "key <hex of the key's bytes>" or "error <status> <message>".
#include <cstdio>
#include <cstring>
#include <string>

#include "console_key.h"
#include "errors.h"

int main(int argc, char** argv) {
    if (argc != 3) return 64;
    std::string result;
    int status = 0;
    try {
        const auto key = tool::KeyFromConsole(std::strcmp(argv[1], "confirm") == 0);
        result = "key ";
        for (const std::byte b : key->bytes()) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", std::to_integer<unsigned>(b));
            result += hex;
        }
    } catch (const tool::Error& e) {
        status = e.exitCode();
        result = "error " + std::to_string(status) + " " + e.what();
    }
    std::FILE* out = std::fopen(argv[2], "wb");
    if (out == nullptr) return 65;
    std::fputs(result.c_str(), out);
    std::fclose(out);
    return status;
}
