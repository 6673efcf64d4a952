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
// One short path takes the one to three bytes after the passes and the
// whole of a call of fewer than four, such as the few with which a slot call
// starts or ends: a byte at a time, on the record's own partial-word state
// (the ciphertext so far and the two indexes being formed), held in locals.
#include "engine.h"
#include "load_store.h"
#include "word_step.h"

namespace veltrano {
namespace {

// Bits 0 to 8 * bytes - 1, for 0 to 3 bytes.
constexpr std::uint32_t LowBytes(std::uint32_t bytes) { return (1u << (8 * bytes)) - 1u; }

// The cursors and the partial-word state, in locals for the call.
struct Partial {
    std::uint8_t* k;  // the cursors, as the record keeps them
    std::uint8_t* f;
    std::uint32_t phase;
    std::uint32_t key;  // the current word's key bytes: feedback word ^ key word
    std::uint32_t pending, indexLow, indexHigh;  // as the record keeps them
};

inline Partial Load(const KeyStream& ks, std::uint32_t phase) {
    return {ks.keyCursor,
            ks.feedbackCursor,
            phase,
            LoadWord(ks.feedbackCursor - phase) ^ LoadWord(ks.keyCursor - phase),
            ks.pendingCipher,
            ks.indexLow,
            ks.indexHigh};
}

inline void Store(KeyStream& ks, const Partial& s) {
    ks.keyCursor = s.k;
    ks.feedbackCursor = s.f;
    ks.pendingCipher = s.pending;
    ks.indexLow = static_cast<std::uint8_t>(s.indexLow);
    ks.indexHigh = static_cast<std::uint8_t>(s.indexHigh);
}

// The short path: up to three bytes, one at a time from the state's phase.
// The fourth byte of a word completes it; the ring ends are read only then.
inline void TakeBytes(const KeyStream& ks, Partial& s, const std::uint8_t* in,
                      std::uint8_t* out, std::int32_t count, bool encrypt) {
    for (std::int32_t i = 0; i < count; ++i) {
        const std::uint32_t x = in[i];
        const std::uint32_t y = (x ^ (s.key >> (8 * s.phase))) & 0xFFu;
        out[i] = static_cast<std::uint8_t>(y);
        const std::uint32_t p = encrypt ? x : y;
        const std::uint32_t c = encrypt ? y : x;
        ++s.k;
        ++s.f;
        switch (s.phase) {
            case 0:
                s.pending = c;
                s.indexLow = p;
                break;
            case 1:
                s.pending |= c << 8;
                s.indexLow ^= c;
                break;
            case 2:
                s.pending |= c << 16;
                s.indexHigh = p;
                break;
            default:
                s.pending |= c << 24;
                s.indexHigh ^= c;
                s.k = WrapAtRingEnd(s.k, ks.keyRingEnd, ks.keyTable);
                s.f = WrapAtRingEnd(s.f, ks.feedbackRingEnd, ks.feedbackTable);
                s.key = CompleteWord(s.pending, s.indexLow & 0xFFu, s.indexHigh & 0xFFu, s.k,
                                     s.f) ^
                        LoadWord(s.k);
        }
        s.phase = (s.phase + 1) & 3u;
    }
}

// A call of four bytes or more from phase Entry: passes of four bytes, each
// to the same phase of the next word, then the short path for the rest.
template <bool Encrypt, std::uint32_t Entry>
void Passes(KeyStream& ks, const std::uint8_t* in, std::uint8_t* out, std::int32_t count) {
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

    WalkWords(ks, k, f, count / 4,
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
    Partial s{k + Entry, f + Entry, Entry, cur ^ LoadWord(k), c, b & 0xFFu, (b >> 16) & 0xFFu};
    TakeBytes(ks, s, in, out, count & 3, Encrypt);
    Store(ks, s);
}

using PassesPath = void (*)(KeyStream&, const std::uint8_t*, std::uint8_t*, std::int32_t);

// By direction and entry phase.
constexpr PassesPath kPasses[2][4] = {
    {Passes<false, 0>, Passes<false, 1>, Passes<false, 2>, Passes<false, 3>},
    {Passes<true, 0>, Passes<true, 1>, Passes<true, 2>, Passes<true, 3>}};

}  // namespace

void TransformBytes(KeyStream& ks, const std::uint8_t* input, std::uint8_t* output,
                    std::int32_t count, Direction direction) {
    if (count <= 0) return;
    const bool encrypt = direction != kDecrypt;
    if (count >= 4) {
        kPasses[encrypt][Phase(ks)](ks, input, output, count);
    } else {
        Partial s = Load(ks, Phase(ks));
        TakeBytes(ks, s, input, output, count, encrypt);
        Store(ks, s);
    }
}

}  // namespace veltrano
