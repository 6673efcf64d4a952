// veltrano::Key, veltrano::Stream and the one-shot helpers, straight on the
// engine.
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine.h"
#include "key_access.h"
#include "memory.h"
#include "text_bytes.h"
#include "veltrano.hpp"

namespace veltrano {

namespace detail {
// Both Key and Stream own one of these through state_, and a null state_ marks a moved-from
// object. A Key's record is only copied from, so it stays at byte 0; a Stream's record advances
// with each transform.
struct StreamState {
    KeyStream ks;
};
}  // namespace detail

namespace {

// The engine names the public direction's two values itself (it sits below
// this header); they must be these.
static_assert(kEncrypt == Direction::encrypt && kDecrypt == Direction::decrypt);

// The 3 bounds the rounding up to whole words: a 5-byte key needs 8 + 1536 bytes, and 5 + 3 + 1536
// covers it. Within the limit KeyTableSize therefore never gives -1 for a key that is not empty.
static_assert(kMaxKeyBytes + 3 + kFeedbackTableBytes <= INT32_MAX,
              "every key up to the limit must have a key table the engine can size");

const std::uint8_t* Bytes(const std::byte* p) { return reinterpret_cast<const std::uint8_t*>(p); }
std::uint8_t* Bytes(std::byte* p) { return reinterpret_cast<std::uint8_t*>(p); }

// A record made live from a key: a copy of a prepared key's, at the first
// byte of its stream, or one set up from the key's bytes. The key is checked
// when the fill is made, so that a bad one throws before anything is
// allocated and the fill itself fails only for memory.
class Fill {
public:
    explicit Fill(KeyRef key) {
        if (const Key* prepared = detail::KeyAccess::prepared(key)) {
            source_ = detail::KeyAccess::state(*prepared);
            if (source_ == nullptr) throw std::logic_error(detail::kMovedFromKey);
            return;
        }
        bytes_ = detail::KeyAccess::bytes(key);
        if (bytes_.empty()) throw std::invalid_argument("veltrano: the key is empty");
        if (bytes_.size() > kMaxKeyBytes) throw std::length_error("veltrano: the key is too long");
    }

    std::int32_t operator()(KeyStream& ks) const {
        if (source_ != nullptr) return CopyKeyStream(ks, source_->ks);
        return InitKeyStream(ks, Bytes(bytes_.data()), static_cast<std::int32_t>(bytes_.size()));
    }

private:
    const detail::StreamState* source_ = nullptr;
    std::span<const std::byte> bytes_;
};

// A state block around a record that fill makes live. The block goes back
// wiped when fill fails.
detail::StreamState* NewState(const Fill& fill) {
    void* block = AllocateBlock(sizeof(detail::StreamState));
    if (block == nullptr) throw std::bad_alloc();
    auto* state = new (block) detail::StreamState{};
    if (fill(state->ks) != kInitOk) {
        ReleaseSecretBlock(block, sizeof(detail::StreamState));
        throw std::bad_alloc();
    }
    return state;
}

void DeleteState(detail::StreamState* state) noexcept {
    if (state == nullptr) return;
    // The record must be cleared before its block is released, because it holds the only pointers
    // to the two tables.
    ClearKeyStream(state->ks);
    ReleaseSecretBlock(state, sizeof(detail::StreamState));
}

// Hands a state to another owner, whose old state is cleared.
void MoveState(detail::StreamState*& to, detail::StreamState*& from) noexcept {
    // On a self-move, DeleteState would free the block and the exchange would then put the
    // dangling pointer back.
    if (&to == &from) return;
    DeleteState(to);
    // Leaving null behind makes the source's destructor a no-op, so each state is released once.
    to = std::exchange(from, nullptr);
}

// One buffer, into a new Out (a byte vector, or a string for text data) of
// its size. The record lives on the stack for the call and is cleared, its
// tables wiped, on the way out.
template <typename Out = std::vector<std::byte>>
Out OneShot(const Fill& fill, std::span<const std::byte> data, Direction direction) {
    Out out(data.size(), typename Out::value_type{});
    KeyStream ks{};
    if (fill(ks) != kInitOk) throw std::bad_alloc();
    Transform(ks, Bytes(data.data()), reinterpret_cast<std::uint8_t*>(out.data()), data.size(),
              direction);
    ClearKeyStream(ks);
    return out;
}

}  // namespace

Key::Key(std::span<const std::byte> key) : state_(NewState(Fill(key))) {}

// Empty text becomes an empty span and throws invalid_argument just as an empty byte key does.
Key::Key(std::string_view key) : Key(detail::TextBytes(key)) {}

Key::Key(Key&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

Key& Key::operator=(Key&& other) noexcept {
    MoveState(state_, other.state_);
    return *this;
}

Key::~Key() { DeleteState(state_); }

Stream::Stream(KeyRef key) : state_(NewState(Fill(key))) {}

Stream::Stream(Stream&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

Stream& Stream::operator=(Stream&& other) noexcept {
    MoveState(state_, other.state_);
    return *this;
}

Stream::~Stream() { DeleteState(state_); }

// Continues where the previous call stopped. After a first call of 5 bytes the phase is 1, so a
// next call of 10 bytes runs as 3 head bytes, one word and 3 tail bytes. Both checks come before
// the engine call, so a throw leaves the position unchanged.
void Stream::transform(std::span<const std::byte> in, std::span<std::byte> out,
                       Direction direction) {
    // The engine takes a single count for both buffers, so a shorter output would be overrun.
    if (in.size() != out.size())
        throw std::invalid_argument("veltrano: input and output sizes differ");
    if (state_ == nullptr) throw std::logic_error("veltrano: use of a moved-from stream");
    Transform(state_->ks, Bytes(in.data()), Bytes(out.data()), in.size(), direction);
}

void Stream::transform(std::span<std::byte> data, Direction direction) {
    // Passing the same span twice is the exact in-place case the engine supports; partly
    // overlapping spans are not supported.
    transform(data, data, direction);
}

// Encrypting and decrypting advance the same record. To read back what a stream encrypted, start
// another stream from the same key rather than calling decrypt on this one.
void Stream::encrypt(std::span<const std::byte> in, std::span<std::byte> out) {
    transform(in, out, Direction::encrypt);
}

void Stream::decrypt(std::span<const std::byte> in, std::span<std::byte> out) {
    transform(in, out, Direction::decrypt);
}

void Stream::encrypt(std::span<std::byte> data) { transform(data, Direction::encrypt); }

void Stream::decrypt(std::span<std::byte> data) { transform(data, Direction::decrypt); }

std::vector<std::byte> encrypt(KeyRef key, std::span<const std::byte> data) {
    return OneShot(Fill(key), data, Direction::encrypt);
}

std::vector<std::byte> decrypt(KeyRef key, std::span<const std::byte> data) {
    return OneShot(Fill(key), data, Direction::decrypt);
}

std::string encrypt(KeyRef key, std::string_view data) {
    return OneShot<std::string>(Fill(key), detail::TextBytes(data), Direction::encrypt);
}

std::string decrypt(KeyRef key, std::string_view data) {
    return OneShot<std::string>(Fill(key), detail::TextBytes(data), Direction::decrypt);
}

// The two sizes may differ, unlike the input and output of transform. The two buffers must not
// overlap each other.
void transform_together(Stream& first, std::span<std::byte> firstData, Stream& second,
                        std::span<std::byte> secondData, Direction direction) {
    if (first.state_ == nullptr || second.state_ == nullptr)
        throw std::logic_error("veltrano: use of a moved-from stream");
    // The engine needs two different records. Comparing the objects is enough, since each Stream
    // owns its state alone.
    if (&first == &second)
        throw std::logic_error("veltrano: a stream cannot be moved on twice at once");
    // Input and output are the same pointer in each run. With 10 and 4 bytes at phase 0, the runs
    // have two words and one word, then tails of 2 and 0 bytes.
    TransformPair({&first.state_->ks, Bytes(firstData.data()), Bytes(firstData.data()), firstData.size()},
                  {&second.state_->ks, Bytes(secondData.data()), Bytes(secondData.data()),
                   secondData.size()},
                  direction);
}

void encrypt_together(Stream& first, std::span<std::byte> firstData, Stream& second,
                      std::span<std::byte> secondData) {
    transform_together(first, firstData, second, secondData, Direction::encrypt);
}

void decrypt_together(Stream& first, std::span<std::byte> firstData, Stream& second,
                      std::span<std::byte> secondData) {
    transform_together(first, firstData, second, secondData, Direction::decrypt);
}

void secure_wipe(std::span<std::byte> bytes) noexcept { SecureWipe(bytes.data(), bytes.size()); }

}  // namespace veltrano
