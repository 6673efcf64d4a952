// veltrano::Stream and the one-shot helpers, straight on the engine.
#include <algorithm>
#include <cstdint>
#include <new>
#include <stdexcept>

#include "engine.h"
#include "memory.h"
#include "veltrano.hpp"

namespace veltrano {

namespace detail {
struct StreamState {
    KeyStream ks;
};
}  // namespace detail

namespace {

constexpr int kEncrypt = 1;
constexpr int kDecrypt = 0;

// The engine counts in signed 32 bits; longer spans go in pieces of whole
// words, so every piece but the last starts and ends at phase 0.
constexpr std::size_t kPieceWords = std::size_t{1} << 28;

static_assert(kMaxKeyBytes + 3 + kFeedbackTableBytes <= INT32_MAX,
              "every key up to the limit must have a key table the engine can size");

const std::uint8_t* Bytes(const std::byte* p) { return reinterpret_cast<const std::uint8_t*>(p); }
std::uint8_t* Bytes(std::byte* p) { return reinterpret_cast<std::uint8_t*>(p); }

detail::StreamState* NewState(std::span<const std::byte> key) {
    if (key.empty()) throw std::invalid_argument("veltrano: the key is empty");
    if (key.size() > kMaxKeyBytes) throw std::length_error("veltrano: the key is too long");
    void* block = AllocateBlock(sizeof(detail::StreamState));
    if (block == nullptr) throw std::bad_alloc();
    auto* state = new (block) detail::StreamState{};
    if (InitKeyStream(state->ks, Bytes(key.data()), static_cast<std::int32_t>(key.size())) !=
        kInitOk) {
        ReleaseSecretBlock(block, sizeof(detail::StreamState));
        throw std::bad_alloc();  // the length was checked: only memory is left
    }
    return state;
}

void DeleteState(detail::StreamState* state) noexcept {
    if (state == nullptr) return;
    ClearKeyStream(state->ks);
    ReleaseSecretBlock(state, sizeof(detail::StreamState));
}

std::span<const std::byte> AsBytes(std::string_view text) {
    return std::as_bytes(std::span<const char>(text.data(), text.size()));
}

std::vector<std::byte> OneShot(std::span<const std::byte> key, std::span<const std::byte> data,
                               bool encrypting) {
    Stream stream(key);
    std::vector<std::byte> out(data.size());
    if (encrypting)
        stream.encrypt(data, out);
    else
        stream.decrypt(data, out);
    return out;
}

}  // namespace

Stream::Stream(std::span<const std::byte> key) : state_(NewState(key)) {}

Stream::Stream(std::string_view key) : Stream(AsBytes(key)) {}

Stream::Stream(Stream&& other) noexcept : state_(other.state_) { other.state_ = nullptr; }

Stream& Stream::operator=(Stream&& other) noexcept {
    if (this != &other) {
        DeleteState(state_);
        state_ = other.state_;
        other.state_ = nullptr;
    }
    return *this;
}

Stream::~Stream() { DeleteState(state_); }

void Stream::encrypt(std::span<const std::byte> in, std::span<std::byte> out) {
    if (in.size() != out.size())
        throw std::invalid_argument("veltrano: input and output sizes differ");
    transform(in.data(), out.data(), in.size(), kEncrypt);
}

void Stream::decrypt(std::span<const std::byte> in, std::span<std::byte> out) {
    if (in.size() != out.size())
        throw std::invalid_argument("veltrano: input and output sizes differ");
    transform(in.data(), out.data(), in.size(), kDecrypt);
}

void Stream::encrypt(std::span<std::byte> data) {
    transform(data.data(), data.data(), data.size(), kEncrypt);
}

void Stream::decrypt(std::span<std::byte> data) {
    transform(data.data(), data.data(), data.size(), kDecrypt);
}

void Stream::transform(const std::byte* in, std::byte* out, std::size_t size, int direction) {
    if (state_ == nullptr) throw std::logic_error("veltrano: use of a moved-from stream");
    KeyStream& ks = state_->ks;
    // The bytes that complete a word in progress, whole words, then the rest:
    // the same cut the slots make.
    const std::size_t head = std::min<std::size_t>((4 - Phase(ks)) & 3u, size);
    TransformBytes(ks, Bytes(in), Bytes(out), static_cast<std::int32_t>(head), direction);
    in += head;
    out += head;
    size -= head;
    while (size >= 4) {
        const std::size_t words = std::min(size / 4, kPieceWords);
        TransformWords(ks, Bytes(in), Bytes(out), static_cast<std::int32_t>(words), direction);
        in += 4 * words;
        out += 4 * words;
        size -= 4 * words;
    }
    TransformBytes(ks, Bytes(in), Bytes(out), static_cast<std::int32_t>(size), direction);
}

std::vector<std::byte> encrypt(std::span<const std::byte> key, std::span<const std::byte> data) {
    return OneShot(key, data, true);
}

std::vector<std::byte> decrypt(std::span<const std::byte> key, std::span<const std::byte> data) {
    return OneShot(key, data, false);
}

std::vector<std::byte> encrypt(std::string_view key, std::span<const std::byte> data) {
    return OneShot(AsBytes(key), data, true);
}

std::vector<std::byte> decrypt(std::string_view key, std::span<const std::byte> data) {
    return OneShot(AsBytes(key), data, false);
}

void secure_wipe(std::span<std::byte> bytes) noexcept { SecureWipe(bytes.data(), bytes.size()); }

}  // namespace veltrano
