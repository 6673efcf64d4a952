// Veltrano for C++: key streams, one-shot buffers and files.
//
// Veltrano is a keyed stream cipher on 32-bit little-endian words with
// ciphertext feedback; ciphertext is exactly as long as the plaintext. It has
// no nonce and no authentication: the same key always gives the same key
// stream, so two messages under one key leak their relation, and nothing
// detects a wrong key or tampering — decrypting with the wrong key, or
// decrypting altered bytes, quietly gives wrong bytes.
//
// Everything here gives the same bytes as the C one-shot calls
// (Veltrano_Encryption, Veltrano_Decryption) for the same key and data.
//
// Errors are exceptions throughout: std::invalid_argument for an empty key
// or for spans of unequal size, std::length_error for a key longer than
// kMaxKeyBytes, std::bad_alloc when the tables cannot be allocated, and
// std::filesystem::filesystem_error (with the path and the system's error
// code) from the file helpers. Exceptions keep the file helpers in line with
// the rest of the interface and carry the failing path with the code.
//
// Link with Veltrano::veltrano_cpp (CMake) or `pkg-config veltrano-cpp`. The
// library is static and holds the cipher engine itself; it does not need the
// C shared library. C++20.
#ifndef VELTRANO_HPP
#define VELTRANO_HPP

#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

namespace veltrano {

// The longest key the engine takes: its tables are counted in signed 32 bits.
inline constexpr std::size_t kMaxKeyBytes = 0x7FFF'F000;

namespace detail {
struct StreamState;  // the engine's record; defined inside the library
}

// One key stream from its first byte. Each encrypt or decrypt call moves it
// on by the bytes it transforms, so a message may be cut into calls at any
// byte and gives the same bytes as one call over the whole. There is no
// length limit. A stream is not safe to use from two threads at once;
// different streams are independent. Use one stream for one direction: a
// stream that encrypted and then decrypts gives neither's bytes.
class Stream {
public:
    // Builds the key stream from the key's bytes (any values, NUL included).
    explicit Stream(std::span<const std::byte> key);
    // The key's bytes as they are, with no terminator.
    explicit Stream(std::string_view key);

    Stream(Stream&& other) noexcept;
    Stream& operator=(Stream&& other) noexcept;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Wipes the tables and frees them.
    ~Stream();

    // in and out have equal sizes (std::invalid_argument otherwise) and do
    // not partly overlap; for the same buffer use the in-place overloads.
    void encrypt(std::span<const std::byte> in, std::span<std::byte> out);
    void decrypt(std::span<const std::byte> in, std::span<std::byte> out);
    void encrypt(std::span<std::byte> data);
    void decrypt(std::span<std::byte> data);

    // False only for a stream that was moved from; using one throws
    // std::logic_error.
    explicit operator bool() const noexcept { return state_ != nullptr; }

private:
    void transform(const std::byte* in, std::byte* out, std::size_t size, int direction);
    detail::StreamState* state_;
};

// One buffer under a key, in one call. A key given as text is its bytes as
// they are, with no terminator, as for Stream.
std::vector<std::byte> encrypt(std::span<const std::byte> key, std::span<const std::byte> data);
std::vector<std::byte> decrypt(std::span<const std::byte> key, std::span<const std::byte> data);
std::vector<std::byte> encrypt(std::string_view key, std::span<const std::byte> data);
std::vector<std::byte> decrypt(std::string_view key, std::span<const std::byte> data);

// One file into another under a key. The output is written to a temporary
// file beside it and renamed into place only when everything was written, so
// a failure leaves no partial output and an existing output as it was; an
// existing output is replaced. The output must not be the input by any name
// (the same path, a hard link or a symbolic link): that is refused with
// std::errc::invalid_argument before anything is written. POSIX only.
void encrypt_file(const std::filesystem::path& input, const std::filesystem::path& output,
                  std::span<const std::byte> key);
void decrypt_file(const std::filesystem::path& input, const std::filesystem::path& output,
                  std::span<const std::byte> key);

// The library's version strings, the same as the C library's
// (Veltrano_GetVersion, Veltrano_GetDevelopmentVersion, Veltrano_GetCopyright):
// "Veltrano-w Version 1.00", "Veltrano-w Ver1.00" and the copyright notice.
std::string_view version() noexcept;
std::string_view development_version() noexcept;
std::string_view copyright() noexcept;

// Overwrites the bytes with zeros in a way the optimiser cannot remove: for
// keys and plaintext that the caller holds.
void secure_wipe(std::span<std::byte> bytes) noexcept;

}  // namespace veltrano

#endif
