// Key sources: a file's raw bytes, an environment variable, or a prompt on
// the terminal, each into a buffer that is wiped before it is freed. The
// limit, the checks and the asking are here, once; each system's file
// reads the file, the environment and the terminal its own way.
#ifndef VELTRANO_TOOLS_KEYS_H
#define VELTRANO_TOOLS_KEYS_H

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include "errors.h"
#include "secret_buffer.h"

namespace tool {

// Keys longer than this are refused; it bounds what a key source may read.
inline constexpr std::size_t kMaxKeySourceBytes = std::size_t{1} << 20;

// Each source refuses an empty key and one above kMaxKeySourceBytes (usage
// errors) and reads no more than one byte past the limit.
// A key file's every failure is a usage error that names it. With
// fromStdin the key is read from descriptor 0, whatever path names it
// ("-" is named "standard input" in messages).
std::unique_ptr<SecretBuffer> KeyFromFile(const std::string& path, bool fromStdin);
std::unique_ptr<SecretBuffer> KeyFromEnvironment(const std::string& name);
// Asks on the controlling terminal with echo off; twice when confirm is set.
std::unique_ptr<SecretBuffer> KeyFromPrompt(bool confirm);

// The check every source makes of what it got, key naming it in messages.
inline void CheckKeySize(std::size_t size, const std::string& key) {
    if (size == 0) throw KeyIsEmpty(key);
    if (size > kMaxKeySourceBytes) throw KeyTooLong(key);
}

// The asking: readLine(prompt) is the system's reading of one line with
// echo off; a second asking, when confirm is set, must give the same bytes.
template <class ReadLine>
std::unique_ptr<SecretBuffer> AskForKey(bool confirm, ReadLine&& readLine) {
    auto key = readLine(kKeyPrompt);
    CheckKeySize(key->size, kTheKey);
    if (confirm) {
        auto again = readLine(kKeyAgainPrompt);
        if (again->size != key->size || std::memcmp(again->data(), key->data(), key->size) != 0)
            throw KeysDoNotMatch();
    }
    return key;
}

}  // namespace tool

#endif
