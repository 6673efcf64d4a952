// Fuzz target: a message cut into slot calls anywhere gives the one-shot
// bytes, whichever mix of encrypting and decrypting slots runs side by side.
//
// Input: key length - 1 (1 byte), cut count and in-place flags (1 byte), a
// slot number (1 byte), the cuts (2 bytes each, little-endian), the key, and
// the rest is the message. A cut below 0x8000 is the length of the next call
// (taken modulo 4096, and no more than what is left); from 0x8000 on it is a
// call of length 0 or less, which must do nothing. After the cuts the rest
// of the message goes in one call.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "guarded.h"
#include "one_shot.h"
#include "veltrano.h"
#ifdef VELTRANO_FUZZ_CPP_API
#include <span>

#include "veltrano.hpp"
#endif

namespace {

using veltrano::fuzz::Check;
using veltrano::fuzz::Fail;
using veltrano::fuzz::GuardedBuffer;
using veltrano::fuzz::Scratch;

constexpr std::uint8_t kUnwritten = 0x3C;

// After each call only its range and this many bytes either side are
// compared, where a call that overruns or starts early would write; the
// whole buffers are compared after every kFullCheckEvery-th cut and at the
// end. Whole buffers after every cut made the checks cost the fuzzer many
// times what the library did.
constexpr std::size_t kMargin = 16;
constexpr std::size_t kFullCheckEvery = 8;

struct Cut {
    std::int32_t length;  // 0 or less: a call that does nothing
};

// One slot streaming `input` into its own output in the given cuts, a call
// at a time, so that several can run interleaved.
class SlotRun {
public:
    // run: which of the three runs side by side, 0 to 2: its scratch
    // buffers are 2 * run and 2 * run + 1. The one-shot and stream calls
    // borrow them before and after.
    SlotRun(std::size_t run, std::int32_t slot, bool encrypt, bool inPlace,
            const std::uint8_t* input, const std::vector<std::uint8_t>& want, std::size_t size)
        : slot_(slot), encrypt_(encrypt), inPlace_(inPlace), input_(input), want_(want),
          size_(size), in_(Scratch(2 * run, size)), out_(Scratch(2 * run + 1, size)) {
        in_.Copy(input);
        if (inPlace_)
            out_.Copy(input);
        else
            out_.Fill(kUnwritten);
        // What the output holds: after each call, its range holds the wanted
        // bytes and nothing else has changed.
        expected_.assign(out_.data(), out_.data() + size);
    }

    // Makes the call for this cut; a positive cut past the message's end
    // takes only what is left. full: compare the whole buffers after it.
    void Step(const Cut& cut, bool full) {
        std::size_t from = 0, to = 0;  // the bytes the call may write
        if (cut.length <= 0) {
            // Its pointers are the buffers' starts, so that is where a call
            // that should do nothing would write.
            Call(in_.data(), out_.data(), cut.length);
        } else {
            const auto n = static_cast<std::int32_t>(
                std::min<std::size_t>(static_cast<std::size_t>(cut.length), size_ - at_));
            if (n == 0) return;
            std::uint8_t* out = out_.data() + at_;
            const std::uint8_t* in = inPlace_ ? out : in_.data() + at_;
            Call(in, out, n);
            from = at_;
            to = at_ + static_cast<std::size_t>(n);
            std::copy(want_.begin() + static_cast<std::ptrdiff_t>(from),
                      want_.begin() + static_cast<std::ptrdiff_t>(to),
                      expected_.begin() + static_cast<std::ptrdiff_t>(from));
            at_ = to;
        }
        const std::size_t low = from < kMargin ? 0 : from - kMargin;
        const std::size_t high = std::min(size_, to + kMargin);
        Check(high == low ||
                  std::memcmp(out_.data() + low, expected_.data() + low, high - low) == 0,
              "a slot call wrote other bytes than its range's output");
        if (full) CheckWhole();
    }

    void Finish() {
        if (at_ < size_) Step({static_cast<std::int32_t>(size_ - at_)}, false);
        Check(at_ == size_ && out_.Equals(want_.data()), "the slot's output is not the one-shot's");
        CheckWhole();
    }

private:
    // Everything that no call may change: the output outside the ranges
    // written so far, the input when it is apart, the bytes in front.
    void CheckWhole() const {
        Check(out_.Equals(expected_.data()),
              "a slot call wrote other bytes than its range's output");
        Check(out_.Intact() && in_.Intact(), "a slot call wrote before a buffer");
        if (!inPlace_) Check(in_.Equals(input_), "a slot call changed its input");
    }

    void Call(const std::uint8_t* in, std::uint8_t* out, std::int32_t n) {
        const std::int32_t rc = encrypt_ ? Veltrano_EncryptionS(in, out, n, slot_)
                                         : Veltrano_DecryptionS(in, out, n, slot_);
        Check(rc == VELTRANO_OK, "a slot call on a held slot failed");
    }

    std::int32_t slot_;
    bool encrypt_, inPlace_;
    const std::uint8_t* input_;
    const std::vector<std::uint8_t>& want_;
    std::size_t size_;
    std::size_t at_ = 0;
    GuardedBuffer &in_, &out_;
    std::vector<std::uint8_t> expected_;
};

std::vector<std::uint8_t> OneShot(const std::uint8_t* key, std::int32_t keyLength,
                                  const std::uint8_t* data, std::size_t size, bool encrypt) {
    GuardedBuffer& in = Scratch(0, size);
    GuardedBuffer& out = Scratch(1, size);
    in.Copy(data);
    out.Fill(kUnwritten);
    const auto n = static_cast<std::int32_t>(size);
    Check(veltrano::test::OneShotCall(in.data(), out.data(), key, n, keyLength, encrypt) ==
              VELTRANO_OK,
          "a one-shot call with a good key failed");
    Check(in.Equals(data) && in.Intact() && out.Intact(), "a one-shot call wrote outside its output");
    return std::vector<std::uint8_t>(out.data(), out.data() + size);
}

#ifdef VELTRANO_FUZZ_CPP_API
// veltrano::Stream over the same cuts, into one output buffer.
std::vector<std::uint8_t> ThroughStream(const std::uint8_t* key, std::size_t keyLength,
                                        const std::uint8_t* data, std::size_t size,
                                        const std::vector<Cut>& cuts, bool encrypt) {
    veltrano::Stream stream(std::as_bytes(std::span(key, keyLength)));
    GuardedBuffer& out = Scratch(0, size);
    out.Fill(kUnwritten);
    std::size_t at = 0;
    auto call = [&](std::size_t n) {
        const auto in = std::as_bytes(std::span(data + at, n));
        const auto to = std::as_writable_bytes(std::span(out.data() + at, n));
        if (encrypt)
            stream.encrypt(in, to);
        else
            stream.decrypt(in, to);
        at += n;
    };
    for (const Cut& cut : cuts)
        call(cut.length <= 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(cut.length), size - at));
    call(size - at);
    Check(out.Intact(), "a stream call wrote before its output");
    return std::vector<std::uint8_t>(out.data(), out.data() + size);
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    veltrano::fuzz::g_input = data;
    veltrano::fuzz::g_inputSize = size;
    veltrano::fuzz::Reader reader(data, size);

    const std::size_t keyLength = std::size_t{reader.Byte()} + 1;
    const std::uint8_t shape = reader.Byte();
    const std::size_t cutCount = shape & 63u;
    const bool encryptInPlace = (shape & 64u) != 0;
    const bool decryptInPlace = (shape & 128u) != 0;
    const std::int32_t slotBase = reader.Byte() % VELTRANO_SLOT_COUNT;
    std::vector<Cut> cuts;
    for (std::size_t i = 0; i < cutCount; ++i) {
        const std::uint16_t v = reader.Word16();
        cuts.push_back({v < 0x8000 ? static_cast<std::int32_t>(v % 4096)
                                   : -static_cast<std::int32_t>(v - 0x8000)});
    }
    std::size_t got = 0;
    const std::uint8_t* key = reader.Take(keyLength, got);
    if (got < keyLength) return 0;  // too short to hold its key
    const auto k = static_cast<std::int32_t>(keyLength);
    std::size_t messageSize = 0;
    const std::uint8_t* message = reader.Take(reader.left(), messageSize);

    const auto encrypted = OneShot(key, k, message, messageSize, true);
    const auto decrypted = OneShot(key, k, message, messageSize, false);
    Check(OneShot(key, k, encrypted.data(), messageSize, false) ==
              std::vector<std::uint8_t>(message, message + messageSize),
          "decrypting the one-shot ciphertext does not give the message back");

    // Three slots at once: one encrypts the message, one decrypts its
    // ciphertext back, one decrypts the message itself.
    const std::int32_t slots[] = {slotBase, (slotBase + 37) % VELTRANO_SLOT_COUNT,
                                  (slotBase + 71) % VELTRANO_SLOT_COUNT};
    for (std::int32_t s : slots)
        Check(Veltrano_CreateKeyStream(key, k, s) == VELTRANO_OK, "create failed");
    {
        SlotRun encrypt(0, slots[0], true, encryptInPlace, message, encrypted, messageSize);
        const std::vector<std::uint8_t> plain(message, message + messageSize);
        SlotRun back(1, slots[1], false, decryptInPlace, encrypted.data(), plain, messageSize);
        SlotRun decrypt(2, slots[2], false, !decryptInPlace, message, decrypted, messageSize);
        for (std::size_t i = 0; i < cuts.size(); ++i) {
            const bool full = i % kFullCheckEvery == kFullCheckEvery - 1;
            encrypt.Step(cuts[i], full);
            back.Step(cuts[(i + 1) % cuts.size()], full);  // cut elsewhere
            decrypt.Step(cuts[cuts.size() - 1 - i], full);
        }
        encrypt.Finish();
        back.Finish();
        decrypt.Finish();
    }
    for (std::int32_t s : slots) Check(Veltrano_ReleaseKeyStream(s) == VELTRANO_OK, "release failed");

#ifdef VELTRANO_FUZZ_CPP_API
    if (ThroughStream(key, keyLength, message, messageSize, cuts, true) != encrypted)
        Fail("veltrano::Stream encrypts differently from the one-shot call");
    if (ThroughStream(key, keyLength, message, messageSize, cuts, false) != decrypted)
        Fail("veltrano::Stream decrypts differently from the one-shot call");
#endif
    return 0;
}
