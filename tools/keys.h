// Key sources: a file's raw bytes, an environment variable, or a prompt on
// the terminal, each into a buffer that is wiped before it is freed.
#ifndef VELTRANO_TOOLS_KEYS_H
#define VELTRANO_TOOLS_KEYS_H

#include <cstddef>
#include <memory>
#include <string>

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

}  // namespace tool

#endif
