// Peak resident memory of one file operation: writes a file of the given
// size, encrypts it into another and prints the process's peak resident set
// before and after the call, one "name value unit" line each. The file
// driver's memory should not grow with the file.
//
//   veltrano_file_peak MIB DIR
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "veltrano.h"

namespace {

long PeakKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;  // KiB on Linux
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s MIB DIR\n", argv[0]);
        return 2;
    }
    const unsigned long mib = std::strtoul(argv[1], nullptr, 10);
    const std::string input = std::string(argv[2]) + "/peak-input";
    const std::string output = std::string(argv[2]) + "/peak-output";

    static std::uint8_t chunk[1 << 16];
    for (std::size_t i = 0; i < sizeof chunk; ++i) chunk[i] = static_cast<std::uint8_t>(i * 131);
    std::FILE* f = std::fopen(input.c_str(), "wb");
    if (f == nullptr) return 1;
    for (unsigned long i = 0; i < mib * 16; ++i) std::fwrite(chunk, 1, sizeof chunk, f);
    if (std::fclose(f) != 0) return 1;

    const long before = PeakKiB();
    const char key[] = "sixteen byte key";
    const int result = Veltrano_FileEncryption(input.c_str(), output.c_str(), key, 16);
    const long after = PeakKiB();
    unlink(input.c_str());
    unlink(output.c_str());
    if (result != 0) return 1;
    std::printf("FileEncryption/peak %ld KiB\nFileEncryption/peak-before-call %ld KiB\n", after,
                before);
    return 0;
}
