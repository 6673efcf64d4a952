// Uses the installed C++ library, and checks it against the C one-shot call.
#include <veltrano.h>

#include <cstring>
#include <iostream>
#include <veltrano.hpp>

// Encrypts with the C++ function, requires the C call to give the same bytes, then decrypts
// through a Stream made from the same key. Each failed step has its own exit code, 1 to 3.
int main() {
    const std::string_view key = "consumer key";
    const std::string_view plain = "installed and found, through C++";
    const auto cipher = veltrano::encrypt(std::as_bytes(std::span(key)), std::as_bytes(std::span(plain)));
    std::vector<char> expected(plain.size());
    if (Veltrano_Encryption(plain.data(), expected.data(), key.data(), static_cast<int32_t>(plain.size()),
                            static_cast<int32_t>(key.size())) != 0)
        return 1;
    if (cipher.size() != plain.size() || std::memcmp(cipher.data(), expected.data(), plain.size()) != 0)
        return 2;
    veltrano::Stream stream(key);
    // decrypt works in place, so it gets a copy and cipher stays as it was.
    std::vector<std::byte> back(cipher);
    stream.decrypt(back);
    if (std::memcmp(back.data(), plain.data(), plain.size()) != 0) return 3;
    std::cout << "C++ round trip\n";
    return 0;
}
