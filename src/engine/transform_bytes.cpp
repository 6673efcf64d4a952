// The byte transform: the word transform's step spread over four bytes, so a
// stream can be cut anywhere.
//
// A call of four bytes or more runs on the path for its direction and entry
// phase e. A pass takes four bytes from phase e to phase e of the next word:
// bytes e to 3 of the current word, its completion, and bytes 0 to e-1 of the
// next. It loads and stores them as one word and works on whole words inside:
// the current word's input is its e head bytes, kept from the pass before,
// joined to the pass's first 4 - e bytes, and the completion is the word
// transform's feedback step. So the passes form the same dependency chain as
// the word transform, one link a pass.
//
// The one to three bytes after the passes, and a call of fewer than four,
// go one at a time on the record's own partial-word state: the ciphertext so
// far and the two indexes being formed.
#include "engine.h"
#include "load_store.h"
#include "word_step.h"

namespace veltrano {
namespace {

// Bits 0 to 8 * bytes - 1, for 0 to 3 bytes.
constexpr std::uint32_t LowBytes(std::uint32_t bytes) { return (1u << (8 * bytes)) - 1u; }

// One to three bytes, one at a time from the stream's phase, on the record's
// partial-word state. The fourth byte of a word completes it; the ring ends
// are read only then.
void ShortBytes(KeyStream& ks, const std::uint8_t* in, std::uint8_t* out, std::int32_t count,
                bool encrypt) {
    std::uint8_t* k = ks.keyCursor;
    std::uint8_t* f = ks.feedbackCursor;
    std::uint32_t phase = Phase(ks);
    // The current word's key bytes: its feedback word ^ its key word.
    std::uint32_t key = LoadWord(f - phase) ^ LoadWord(k - phase);
    std::uint32_t pending = ks.pendingCipher;
    std::uint32_t indexLow = ks.indexLow, indexHigh = ks.indexHigh;
    for (std::int32_t i = 0; i < count; ++i) {
        const std::uint32_t x = in[i];
        const std::uint32_t y = (x ^ (key >> (8 * phase))) & 0xFFu;
        out[i] = static_cast<std::uint8_t>(y);
        const std::uint32_t p = encrypt ? x : y;
        const std::uint32_t c = encrypt ? y : x;
        ++k;
        ++f;
        switch (phase) {
            case 0:
                pending = c;
                indexLow = p;
                break;
            case 1:
                pending |= c << 8;
                indexLow ^= c;
                break;
            case 2:
                pending |= c << 16;
                indexHigh = p;
                break;
            default:
                pending |= c << 24;
                indexHigh ^= c;
                k = WrapAtRingEnd(k, ks.keyRingEnd, ks.keyTable);
                f = WrapAtRingEnd(f, ks.feedbackRingEnd, ks.feedbackTable);
                key = CompleteWord(pending, indexLow & 0xFFu, indexHigh & 0xFFu, k, f) ^
                      LoadWord(k);
        }
        phase = (phase + 1) & 3u;
    }
    ks.keyCursor = k;
    ks.feedbackCursor = f;
    ks.pendingCipher = pending;
    ks.indexLow = static_cast<std::uint8_t>(indexLow);
    ks.indexHigh = static_cast<std::uint8_t>(indexHigh);
}

// Passes of four bytes from phase Entry, each to the same phase of the next
// word; the record is left in its form for that phase.
template <bool Encrypt, std::uint32_t Entry>
void Passes(KeyStream& ks, const std::uint8_t* in, std::uint8_t* out, std::int32_t passes) {
    constexpr std::uint32_t kShift = 8 * Entry;
    std::uint8_t* k = ks.keyCursor - Entry;  // the current word's start in each table
    std::uint8_t* f = ks.feedbackCursor - Entry;
    std::uint32_t cur = LoadWord(f);
    // The current word's input bytes before the phase, in its low bytes.
    // Encrypting, they are the ciphertext so far XOR the key bytes there.
    std::uint32_t head = 0;
    if constexpr (Entry > 0) {
        const std::uint32_t c = ks.pendingCipher & LowBytes(Entry);
        head = Encrypt ? (c ^ cur ^ LoadWord(k)) & LowBytes(Entry) : c;
    }
    std::uint32_t x = 0, y = 0;  // the last completed word's input and output

    WalkWords(ks, k, f, passes,
              [&](const std::uint8_t* kAt, const std::uint8_t* kNext, std::uint8_t* fNext) {
                  // Read the input before writing the output: in place is allowed.
                  const std::uint32_t bytes = LoadWord(in);
                  x = bytes;
                  if constexpr (Entry > 0) x = head | (bytes << kShift);
                  const std::uint32_t kx = LoadWord(kAt) ^ x;
                  y = cur ^ kx;
                  cur = FeedbackStep<Encrypt>(cur, x, kx, kNext, fNext);
                  if constexpr (Entry > 0) {
                      head = bytes >> (32 - kShift);
                      // Bytes 0 to e-1 of the next word, keyed by the new
                      // feedback word. Two shifts and an OR: clang would
                      // make them one double-width shift, which is slow
                      // on some CPUs.
                      const std::uint32_t nextY = cur ^ LoadWord(kNext) ^ head;
                      StoreWord(out, KeepAsFormed(y >> kShift) | (nextY << (32 - kShift)));
                  } else {
                      StoreWord(out, y);
                  }
                  in += 4;
                  out += 4;
              });

    // Back to the record's form: the current word's bytes so far or, at a
    // word boundary, the last word completed.
    if constexpr (Entry > 0) {
        x = head;
        y = (cur ^ LoadWord(k) ^ head) & LowBytes(Entry);
    }
    const std::uint32_t c = Encrypt ? y : x;
    const std::uint32_t b = (c >> 8) ^ (Encrypt ? x : y);
    ks.keyCursor = k + Entry;
    ks.feedbackCursor = f + Entry;
    ks.pendingCipher = c;
    ks.indexLow = static_cast<std::uint8_t>(b);
    ks.indexHigh = static_cast<std::uint8_t>(b >> 16);
}

using PassesPath = void (*)(KeyStream&, const std::uint8_t*, std::uint8_t*, std::int32_t);

// By direction and entry phase.
constexpr PassesPath kPasses[2][4] = {
    {Passes<false, 0>, Passes<false, 1>, Passes<false, 2>, Passes<false, 3>},
    {Passes<true, 0>, Passes<true, 1>, Passes<true, 2>, Passes<true, 3>}};

}  // namespace

void TransformBytes(KeyStream& ks, const std::uint8_t* input, std::uint8_t* output,
                    std::int32_t count, int direction) {
    if (count <= 0) return;
    const bool encrypt = direction != 0;
    const std::int32_t passes = count / 4;
    if (passes > 0) kPasses[encrypt][Phase(ks)](ks, input, output, passes);
    if (count & 3) ShortBytes(ks, input + 4 * passes, output + 4 * passes, count & 3, encrypt);
}

}  // namespace veltrano
