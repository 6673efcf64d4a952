// veltrano::Key, veltrano::Stream and the one-shot helpers, straight on the
// engine.
#include <algorithm>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine.h"
#include "memory.h"
#include "text_bytes.h"
#include "veltrano.hpp"

namespace veltrano {

namespace detail {
struct StreamState {
    KeyStream ks;
};
}  // namespace detail

namespace {

// The engine counts in signed 32 bits; longer spans go in pieces of whole
// words, so every piece but the last starts and ends at phase 0.
constexpr std::size_t kPieceWords = std::size_t{1} << 28;

static_assert(kMaxKeyBytes + 3 + kFeedbackTableBytes <= INT32_MAX,
              "every key up to the limit must have a key table the engine can size");

const std::uint8_t* Bytes(const std::byte* p) { return reinterpret_cast<const std::uint8_t*>(p); }
std::uint8_t* Bytes(std::byte* p) { return reinterpret_cast<std::uint8_t*>(p); }

// A state block around a record that fill() makes live; fill returns the
// engine's result. The block goes back wiped when fill fails.
template <typename Fill>
detail::StreamState* NewState(Fill fill) {
    void* block = AllocateBlock(sizeof(detail::StreamState));
    if (block == nullptr) throw std::bad_alloc();
    auto* state = new (block) detail::StreamState{};
    if (fill(state->ks) != kInitOk) {
        ReleaseSecretBlock(block, sizeof(detail::StreamState));
        throw std::bad_alloc();
    }
    return state;
}

// Key setup from key bytes, once the checks leave only memory to fail.
auto SetUpFrom(std::span<const std::byte> key) {
    if (key.empty()) throw std::invalid_argument("veltrano: the key is empty");
    if (key.size() > kMaxKeyBytes) throw std::length_error("veltrano: the key is too long");
    return [key](KeyStream& ks) {
        return InitKeyStream(ks, Bytes(key.data()), static_cast<std::int32_t>(key.size()));
    };
}

// A copy of a prepared key's record, at the first byte of its stream.
auto CopyFrom(const detail::StreamState* key) {
    if (key == nullptr) throw std::logic_error("veltrano: use of a moved-from key");
    return [&source = key->ks](KeyStream& ks) { return CopyKeyStream(ks, source); };
}

void DeleteState(detail::StreamState* state) noexcept {
    if (state == nullptr) return;
    ClearKeyStream(state->ks);
    ReleaseSecretBlock(state, sizeof(detail::StreamState));
}

// Hands a state to another owner, whose old state is cleared.
void MoveState(detail::StreamState*& to, detail::StreamState*& from) noexcept {
    if (&to == &from) return;
    DeleteState(to);
    to = std::exchange(from, nullptr);
}

// Any length through one record, cut as the slots cut it: the bytes that
// complete a word in progress, whole words, then the rest.
void Run(KeyStream& ks, const std::byte* in, std::byte* out, std::size_t size,
         Direction direction) {
    const WordSplit split = SplitAtWord(Phase(ks), size);
    TransformBytes(ks, Bytes(in), Bytes(out), static_cast<std::int32_t>(split.headCount),
                   direction);
    in += split.headCount;
    out += split.headCount;
    for (std::size_t words = split.wordCount; words > 0;) {
        const std::size_t piece = std::min(words, kPieceWords);
        TransformWords(ks, Bytes(in), Bytes(out), static_cast<std::int32_t>(piece), direction);
        in += 4 * piece;
        out += 4 * piece;
        words -= piece;
    }
    TransformBytes(ks, Bytes(in), Bytes(out), static_cast<std::int32_t>(split.tailCount),
                   direction);
}

// Two records, each over its own bytes in place: their heads, then their
// words side by side in one engine loop, then their tails.
void RunPair(KeyStream& a, std::byte* pa, std::size_t na, KeyStream& b, std::byte* pb,
             std::size_t nb, Direction direction) {
    const WordSplit sa = SplitAtWord(Phase(a), na);
    const WordSplit sb = SplitAtWord(Phase(b), nb);
    TransformBytes(a, Bytes(pa), Bytes(pa), static_cast<std::int32_t>(sa.headCount), direction);
    TransformBytes(b, Bytes(pb), Bytes(pb), static_cast<std::int32_t>(sb.headCount), direction);
    pa += sa.headCount;
    pb += sb.headCount;
    for (std::size_t wordsA = sa.wordCount, wordsB = sb.wordCount; wordsA > 0 || wordsB > 0;) {
        const std::size_t wa = std::min(wordsA, kPieceWords);
        const std::size_t wb = std::min(wordsB, kPieceWords);
        TransformWordPair({&a, Bytes(pa), Bytes(pa), static_cast<std::int32_t>(wa), direction},
                          {&b, Bytes(pb), Bytes(pb), static_cast<std::int32_t>(wb), direction});
        pa += 4 * wa;
        wordsA -= wa;
        pb += 4 * wb;
        wordsB -= wb;
    }
    TransformBytes(a, Bytes(pa), Bytes(pa), static_cast<std::int32_t>(sa.tailCount), direction);
    TransformBytes(b, Bytes(pb), Bytes(pb), static_cast<std::int32_t>(sb.tailCount), direction);
}

// One buffer, into a new Out (a byte vector, or a string for text data) of
// its size. The record lives on the stack for the call and is cleared, its
// tables wiped, on the way out.
template <typename Out = std::vector<std::byte>, typename Fill>
Out OneShot(Fill fill, std::span<const std::byte> data, Direction direction) {
    Out out(data.size(), typename Out::value_type{});
    KeyStream ks{};
    if (fill(ks) != kInitOk) throw std::bad_alloc();
    Run(ks, data.data(), reinterpret_cast<std::byte*>(out.data()), data.size(), direction);
    ClearKeyStream(ks);
    return out;
}

}  // namespace

Key::Key(std::span<const std::byte> key) : state_(NewState(SetUpFrom(key))) {}

Key::Key(std::string_view key) : Key(detail::TextBytes(key)) {}

Key::Key(Key&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

Key& Key::operator=(Key&& other) noexcept {
    MoveState(state_, other.state_);
    return *this;
}

Key::~Key() { DeleteState(state_); }

Stream::Stream(std::span<const std::byte> key) : state_(NewState(SetUpFrom(key))) {}

Stream::Stream(const Key& key) : state_(NewState(CopyFrom(key.state_))) {}

Stream::Stream(std::string_view key) : Stream(detail::TextBytes(key)) {}

Stream::Stream(Stream&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

Stream& Stream::operator=(Stream&& other) noexcept {
    MoveState(state_, other.state_);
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

void Stream::transform(const std::byte* in, std::byte* out, std::size_t size,
                       Direction direction) {
    if (state_ == nullptr) throw std::logic_error("veltrano: use of a moved-from stream");
    Run(state_->ks, in, out, size, direction);
}

std::vector<std::byte> encrypt(std::span<const std::byte> key, std::span<const std::byte> data) {
    return OneShot(SetUpFrom(key), data, kEncrypt);
}

std::vector<std::byte> decrypt(std::span<const std::byte> key, std::span<const std::byte> data) {
    return OneShot(SetUpFrom(key), data, kDecrypt);
}

std::vector<std::byte> encrypt(const Key& key, std::span<const std::byte> data) {
    return OneShot(CopyFrom(key.state_), data, kEncrypt);
}

std::vector<std::byte> decrypt(const Key& key, std::span<const std::byte> data) {
    return OneShot(CopyFrom(key.state_), data, kDecrypt);
}

void Stream::transform_pair(Stream& first, std::span<std::byte> firstData, Stream& second,
                            std::span<std::byte> secondData, Direction direction) {
    if (first.state_ == nullptr || second.state_ == nullptr)
        throw std::logic_error("veltrano: use of a moved-from stream");
    if (&first == &second)
        throw std::logic_error("veltrano: a stream cannot be moved on twice at once");
    RunPair(first.state_->ks, firstData.data(), firstData.size(), second.state_->ks,
            secondData.data(), secondData.size(), direction);
}

void encrypt_together(Stream& first, std::span<std::byte> firstData, Stream& second,
                      std::span<std::byte> secondData) {
    Stream::transform_pair(first, firstData, second, secondData, kEncrypt);
}

void decrypt_together(Stream& first, std::span<std::byte> firstData, Stream& second,
                      std::span<std::byte> secondData) {
    Stream::transform_pair(first, firstData, second, secondData, kDecrypt);
}

std::vector<std::byte> encrypt(std::string_view key, std::span<const std::byte> data) {
    return encrypt(detail::TextBytes(key), data);
}

std::vector<std::byte> decrypt(std::string_view key, std::span<const std::byte> data) {
    return decrypt(detail::TextBytes(key), data);
}

std::string encrypt(std::span<const std::byte> key, std::string_view data) {
    return OneShot<std::string>(SetUpFrom(key), detail::TextBytes(data), kEncrypt);
}

std::string decrypt(std::span<const std::byte> key, std::string_view data) {
    return OneShot<std::string>(SetUpFrom(key), detail::TextBytes(data), kDecrypt);
}

std::string encrypt(std::string_view key, std::string_view data) {
    return encrypt(detail::TextBytes(key), data);
}

std::string decrypt(std::string_view key, std::string_view data) {
    return decrypt(detail::TextBytes(key), data);
}

std::string encrypt(const Key& key, std::string_view data) {
    return OneShot<std::string>(CopyFrom(key.state_), detail::TextBytes(data), kEncrypt);
}

std::string decrypt(const Key& key, std::string_view data) {
    return OneShot<std::string>(CopyFrom(key.state_), detail::TextBytes(data), kDecrypt);
}

void secure_wipe(std::span<std::byte> bytes) noexcept { SecureWipe(bytes.data(), bytes.size()); }

}  // namespace veltrano
