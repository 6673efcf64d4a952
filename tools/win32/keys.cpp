// Key sources on Windows: a key file by its UTF-16 name, an environment
// variable's UTF-16 value as UTF-8, or the console, so that each key is the
// same bytes as the same file, value or typing on Linux.
#include <io.h>

#include <algorithm>
#include <cstring>

#include "console_key.h"
#include "descriptors.h"
#include "errors.h"
#include "keys.h"
#include "native.h"
#include "veltrano.hpp"

namespace tool {

std::unique_ptr<SecretBuffer> KeyFromFile(const std::string& path, bool fromStdin) {
    const std::string label = KeyFileNamed(path);
    const auto fail = [&](DWORD error) {
        throw KeyFailure(label, std::error_code(static_cast<int>(error), std::system_category()));
    };
    HANDLE file = INVALID_HANDLE_VALUE;
    veltrano::system::Handle owned;  // the file opened here; standard input stays open
    if (fromStdin) {
        try {
            RequireStandardStream(0, kStandardInput);
        } catch (const Error&) {
            fail(ERROR_INVALID_HANDLE);
        }
        file = HandleOf(0);
    } else {
        const std::wstring name = LongPath(path);
        if (name.empty()) fail(ERROR_INVALID_NAME);
        owned = veltrano::system::Handle(::CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                       nullptr, OPEN_EXISTING,
                                                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
        if (!owned) fail(::GetLastError());
        file = owned.get();
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool disk = ::GetFileType(file) == FILE_TYPE_DISK && ::GetFileInformationByHandle(file, &info);
    if (disk && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        throw KeyFailure(label, std::make_error_code(std::errc::is_a_directory));
    if (disk && ((std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow) > kMaxKeySourceBytes)
        throw KeyTooLong(label);
    // One byte past the limit tells an over-long pipe apart, and bounds
    // what is read from one that never ends.
    auto key = std::make_unique<SecretBuffer>(kMaxKeySourceBytes + 1);
    while (key->size < key->capacity()) {
        DWORD got = 0;
        const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(key->capacity() - key->size, 1 << 16));
        if (!::ReadFile(file, key->data() + key->size, ask, &got, nullptr)) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_BROKEN_PIPE) break;  // a pipe's writer closed it: its end
            fail(error);
        }
        if (got == 0) break;
        key->size += got;
    }
    CheckKeySize(key->size, label);
    return key;
}

std::unique_ptr<SecretBuffer> KeyFromEnvironment(const std::string& name) {
    const std::string label = EnvironmentNamed(name);
    const auto wideName = Wide(name);
    wchar_t* value = wideName ? ::_wgetenv(wideName->c_str()) : nullptr;
    if (value == nullptr) throw KeyNotSet(label);
    const std::size_t units = std::wcslen(value);
    // The value as Windows holds it, UTF-16, is the key's text: its UTF-8
    // is what the same value gives on Linux. Each unit is at most 3 bytes,
    // and none is less than one.
    CheckKeySize(units, label);
    auto key = std::make_unique<SecretBuffer>(units * 3);
    const int n = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value, static_cast<int>(units),
                                        reinterpret_cast<char*>(key->data()), static_cast<int>(key->capacity()),
                                        nullptr, nullptr);
    // The process's own copies go; what the parent holds is out of reach.
    veltrano::secure_wipe(std::as_writable_bytes(std::span<wchar_t>(value, units)));
    ::_wputenv_s(wideName->c_str(), L"");
    ::SetEnvironmentVariableW(wideName->c_str(), nullptr);
    if (n <= 0) throw KeyNotUnicode(label);
    key->size = static_cast<std::size_t>(n);
    CheckKeySize(key->size, label);
    return key;
}

std::unique_ptr<SecretBuffer> KeyFromPrompt(bool confirm) { return KeyFromConsole(confirm); }

}  // namespace tool
