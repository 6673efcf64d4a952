// veltrano::Key, veltrano::Stream and the one-shot helpers, straight on the
// engine.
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

// A state block around a record that fill() makes live; fill returns the
// engine's result. The block goes back wiped when fill fails.
template <typename Fill>
detail::StreamState* NewState(Fill fill) {
    // The block comes from AllocateBlock, not plain new, because ReleaseSecretBlock gives it back
    // and needs the same size.
    void* block = AllocateBlock(sizeof(detail::StreamState));
    if (block == nullptr) throw std::bad_alloc();
    auto* state = new (block) detail::StreamState{};
    // A failed fill leaves the record empty, so there are no tables to clear and only the block
    // goes back. Bad lengths were refused earlier, which is why any failure here is reported as
    // bad_alloc.
    if (fill(state->ks) != kInitOk) {
        ReleaseSecretBlock(block, sizeof(detail::StreamState));
        throw std::bad_alloc();
    }
    return state;
}

// Key setup from key bytes, once the checks leave only memory to fail.
auto SetUpFrom(std::span<const std::byte> key) {
    // These checks run when SetUpFrom is called, before NewState or OneShot allocates anything.
    // The returned lambda runs later and holds only a view, so the key bytes must live until the
    // fill is done.
    if (key.empty()) throw std::invalid_argument("veltrano: the key is empty");
    if (key.size() > kMaxKeyBytes) throw std::length_error("veltrano: the key is too long");
    return [key](KeyStream& ks) {
        return InitKeyStream(ks, Bytes(key.data()), static_cast<std::int32_t>(key.size()));
    };
}

// A copy of a prepared key's record, at the first byte of its stream.
auto CopyFrom(const detail::StreamState* key) {
    // The check also runs ahead of the fill. The lambda keeps a reference to the key's record, so
    // the key must be neither moved from nor destroyed before the copy is made.
    if (key == nullptr) throw std::logic_error("veltrano: use of a moved-from key");
    return [&source = key->ks](KeyStream& ks) { return CopyKeyStream(ks, source); };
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
template <typename Out = std::vector<std::byte>, typename Fill>
Out OneShot(Fill fill, std::span<const std::byte> data, Direction direction) {
    // The output is allocated before the record goes live, so a throw here leaves no key tables
    // behind. The parentheses matter: for a string, braces would select the initializer-list
    // constructor.
    Out out(data.size(), typename Out::value_type{});
    KeyStream ks{};
    if (fill(ks) != kInitOk) throw std::bad_alloc();
    // A record at byte 0 has phase 0, so 10 bytes run as two whole words and a 2-byte tail.
    Transform(ks, Bytes(data.data()), reinterpret_cast<std::uint8_t*>(out.data()), data.size(),
              direction);
    ClearKeyStream(ks);
    return out;
}

}  // namespace

Key::Key(std::span<const std::byte> key) : state_(NewState(SetUpFrom(key))) {}

// Empty text becomes an empty span and throws invalid_argument just as an empty byte key does.
Key::Key(std::string_view key) : Key(detail::TextBytes(key)) {}

Key::Key(Key&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

Key& Key::operator=(Key&& other) noexcept {
    MoveState(state_, other.state_);
    return *this;
}

Key::~Key() { DeleteState(state_); }

Stream::Stream(std::span<const std::byte> key) : state_(NewState(SetUpFrom(key))) {}

// Copies the tables instead of mixing them again. The stream shares nothing with the key
// afterwards and may outlive it.
Stream::Stream(const Key& key) : state_(NewState(CopyFrom(key.state_))) {}

Stream::Stream(std::string_view key) : Stream(detail::TextBytes(key)) {}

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

// Each call starts a new record at byte 0, so data cut over several calls gives different output
// from one call; a Stream carries the position across pieces.
std::vector<std::byte> encrypt(std::span<const std::byte> key, std::span<const std::byte> data) {
    return OneShot(SetUpFrom(key), data, Direction::encrypt);
}

std::vector<std::byte> decrypt(std::span<const std::byte> key, std::span<const std::byte> data) {
    return OneShot(SetUpFrom(key), data, Direction::decrypt);
}

// The key's record is only read, so one Key can serve many calls, each starting at byte 0.
std::vector<std::byte> encrypt(const Key& key, std::span<const std::byte> data) {
    return OneShot(CopyFrom(key.state_), data, Direction::encrypt);
}

std::vector<std::byte> decrypt(const Key& key, std::span<const std::byte> data) {
    return OneShot(CopyFrom(key.state_), data, Direction::decrypt);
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

std::vector<std::byte> encrypt(std::string_view key, std::span<const std::byte> data) {
    // TextBytes yields a byte span, so this resolves to the byte-key overload and does not call
    // itself.
    return encrypt(detail::TextBytes(key), data);
}

std::vector<std::byte> decrypt(std::string_view key, std::span<const std::byte> data) {
    return decrypt(detail::TextBytes(key), data);
}

// The result may hold any byte value, NUL included, so its length is size(), not the first
// terminator.
std::string encrypt(std::span<const std::byte> key, std::string_view data) {
    return OneShot<std::string>(SetUpFrom(key), detail::TextBytes(data), Direction::encrypt);
}

std::string decrypt(std::span<const std::byte> key, std::string_view data) {
    return OneShot<std::string>(SetUpFrom(key), detail::TextBytes(data), Direction::decrypt);
}

std::string encrypt(std::string_view key, std::string_view data) {
    // Only the key is converted; the data stays text, which selects the overload that returns a
    // string.
    return encrypt(detail::TextBytes(key), data);
}

std::string decrypt(std::string_view key, std::string_view data) {
    return decrypt(detail::TextBytes(key), data);
}

std::string encrypt(const Key& key, std::string_view data) {
    return OneShot<std::string>(CopyFrom(key.state_), detail::TextBytes(data), Direction::encrypt);
}

std::string decrypt(const Key& key, std::string_view data) {
    return OneShot<std::string>(CopyFrom(key.state_), detail::TextBytes(data), Direction::decrypt);
}

void secure_wipe(std::span<std::byte> bytes) noexcept { SecureWipe(bytes.data(), bytes.size()); }

}  // namespace veltrano
