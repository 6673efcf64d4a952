// The .NET package's file calls: one C entry point on the C++ face's file
// helper, so that Veltrano.Net.dll writes files through the one atomic
// writer rather than one of its own. Paths are UTF-16 on Windows (as .NET
// holds them) and UTF-8 elsewhere. Nothing is thrown across the boundary:
// the result says what failed, with the system's code and its text, and
// the assembly turns that into the framework's exceptions.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "veltrano.hpp"

#if defined(_WIN32)
#include <windows.h>
#define VELTRANO_NET_EXPORT extern "C" __declspec(dllexport)
using PathChar = wchar_t;
#else
#define VELTRANO_NET_EXPORT extern "C" __attribute__((visibility("default")))
using PathChar = char;
#endif

namespace {

// What the call gives back beside its system code; a FileError's reason is
// kFileError plus its value.
enum Result : std::int32_t {
    kDone = 0,
    kKeyRefused = 1,  // the key is empty or longer than the library takes
    kNoMemory = 2,
    kFailed = 3,      // anything else, with its text
    kFileError = 16,
};

// The assembly numbers the reasons as they stand here (NativeFiles.Reason
// in Veltrano.cs): a reason added or moved must be added or moved there.
using Reason = veltrano::FileError::Reason;
static_assert(static_cast<int>(Reason::open_input) == 0 && static_cast<int>(Reason::shrank) == 2 &&
              static_cast<int>(Reason::exists) == 5 && static_cast<int>(Reason::open_directory) == 7 &&
              static_cast<int>(Reason::create_temporary) == 8 && static_cast<int>(Reason::no_memory) == 12);

// The few kinds of error that the framework has exceptions of its own for,
// the same numbers on every system (errno values differ between them).
enum Condition : std::int32_t {
    kOther = 0,
    kNotFound = 1,
    kNotADirectory = 2,
    kDenied = 3,
    kNameTooLong = 4,
};

std::int32_t Kind(const std::error_code& code) {
    if (code == std::errc::no_such_file_or_directory) return kNotFound;
    if (code == std::errc::not_a_directory) return kNotADirectory;
    if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted) return kDenied;
    if (code == std::errc::filename_too_long) return kNameTooLong;
    return kOther;
}

void Copy(std::string_view text, char* into, std::int32_t capacity) {
    if (into == nullptr || capacity <= 0) return;
    const std::size_t n = std::min(text.size(), static_cast<std::size_t>(capacity) - 1);
    std::memcpy(into, text.data(), n);
    into[n] = '\0';
}

std::string Utf8(const std::filesystem::path& path) {
    const std::u8string name = path.u8string();
    return std::string(name.begin(), name.end());
}

// The system's text for a code in UTF-8: on Windows the runtime words it
// in the ANSI code page.
std::string SystemText(const std::error_code& code) {
    std::string text = code.message();
#if defined(_WIN32)
    const int wide = ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (wide <= 0) return text;
    std::wstring utf16(static_cast<std::size_t>(wide), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), utf16.data(), wide);
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), wide, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return text;
    text.assign(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), wide, text.data(), n, nullptr, nullptr);
#endif
    return text;
}

std::filesystem::path PathOf(const PathChar* name) {
#if defined(_WIN32)
    return std::filesystem::path(name);
#else
    // The bytes as they are: Linux names are bytes, and the assembly sends UTF-8.
    return std::filesystem::path(std::string(name));
#endif
}

}  // namespace

// input and output are NUL-terminated; flags: 1 encrypt (else decrypt),
// 2 overwrite. On failure *code is the system's error code (errno, or on
// Windows mostly a Windows error), *condition its Condition, words gets
// the library's words for the reason and text the system's text for the
// code, each cut to its capacity and NUL-terminated.
VELTRANO_NET_EXPORT std::int32_t VeltranoNet_TransformFile(const PathChar* input, const PathChar* output,
                                                           const std::uint8_t* key, std::int32_t keyLength,
                                                           std::int32_t flags, std::int32_t* code,
                                                           std::int32_t* condition, char* words,
                                                           std::int32_t wordsCapacity, char* text,
                                                           std::int32_t textCapacity) {
    if (code != nullptr) *code = 0;
    if (condition != nullptr) *condition = 0;
    Copy("", words, wordsCapacity);
    Copy("", text, textCapacity);
    if (input == nullptr || output == nullptr || key == nullptr || keyLength <= 0) return kKeyRefused;
    try {
        const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(key),
                                               static_cast<std::size_t>(keyLength));
        veltrano::transform_file(PathOf(input), PathOf(output), bytes,
                                 (flags & 1) != 0 ? veltrano::Direction::encrypt : veltrano::Direction::decrypt,
                                 {.overwrite = (flags & 2) != 0});
        return kDone;
    } catch (const veltrano::FileError& e) {
        if (code != nullptr) *code = e.code().value();
        if (condition != nullptr) *condition = Kind(e.code());
        Copy(veltrano::FileError::words(e.reason()), words, wordsCapacity);
        // The texts need memory, and nothing may be thrown from here: short
        // of it, the reason and the code go back without them.
        try {
            std::string said = SystemText(e.code());
            // The one reason with a second path: the temporary, emptied,
            // that stays beside the output.
            if (e.reason() == Reason::left_temporary) said += "; left empty: " + Utf8(e.path2());
            Copy(said, text, textCapacity);
        } catch (...) {
        }
        return kFileError + static_cast<std::int32_t>(e.reason());
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    } catch (const std::length_error& e) {
        Copy(e.what(), text, textCapacity);
        return kKeyRefused;
    } catch (const std::invalid_argument& e) {
        Copy(e.what(), text, textCapacity);
        return kKeyRefused;
    } catch (const std::exception& e) {
        Copy(e.what(), text, textCapacity);
        return kFailed;
    }
}
