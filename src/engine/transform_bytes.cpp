// The byte transform: the word transform's step spread over four bytes, so a
// stream can be cut anywhere.
//
// Each direction and entry phase e has its own path. A pass takes four bytes
// from phase e to phase e of the next word: bytes e to 3 of the current word,
// its completion, and bytes 0 to e-1 of the next. It loads and stores them as
// one word and works on whole words inside: the current word's input is its
// e head bytes, kept from the pass before, joined to the pass's first 4 - e
// bytes, and the completion is the word transform's feedback step. So the
// passes form the same dependency chain as the word transform, one link a
// pass.
//
// The one to three bytes after the passes go one at a time, on the record's
// own partial-word state (the ciphertext so far and the two indexes being
// formed). A call of one to three bytes, such as the few with which a slot
// call starts or ends, has a straight path for its count: it starts from the
// record's fields as they are, so only those bytes' own work lies on the
// chain between the word before and the next.
#include <algorithm>
#include <cstddef>
#include <atomic>

#include "engine.h"
#include "word_step.h"
#include "words.h"

namespace veltrano {
namespace {

// Bits 0 to 8 * bytes - 1, for 0 to 3 bytes.
constexpr std::uint32_t LowBytes(int bytes) { return (1u << (8 * bytes)) - 1u; }

// The partial-word state and the cursors, in locals for the call.
struct State {
    std::uint8_t* k;  // start of the current word in each table
    std::uint8_t* f;
    std::uint32_t key;  // the current word's key bytes: feedback word ^ key word
    std::uint32_t pending, indexLow, indexHigh;  // as the record keeps them
};

template <int Entry>
State Load(const KeyStream& ks, std::uint8_t* feedbackCursor) {
    State s{ks.keyCursor - Entry, feedbackCursor - Entry, 0, ks.pendingCipher, ks.indexLow,
            ks.indexHigh};
    s.key = LoadWord(s.f) ^ LoadWord(s.k);
    return s;
}

// Writes the state back to the record, the stream now at the given phase.
inline void Store(KeyStream& ks, const State& s, std::uint32_t phase) {
    ks.keyCursor = s.k + phase;
    // One store each, never one wide store of both: the next call reads them
    // one at a time, and so does the dispatch below.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    ks.feedbackCursor = s.f + phase;
    ks.pendingCipher = s.pending;
    ks.indexLow = static_cast<std::uint8_t>(s.indexLow);
    ks.indexHigh = static_cast<std::uint8_t>(s.indexHigh);
}

// One byte at phase P, on the record's partial-word state. The fourth byte
// of a word completes it; the tables and ring ends are read only then.
template <bool Encrypt, int P>
inline void Byte(const KeyStream& ks, State& s, const std::uint8_t*& in, std::uint8_t*& out) {
    const std::uint32_t x = *in++;
    const std::uint32_t y = (x ^ (s.key >> (8 * P))) & 0xFFu;
    *out++ = static_cast<std::uint8_t>(y);
    const std::uint32_t p = Encrypt ? x : y;
    const std::uint32_t c = Encrypt ? y : x;
    if constexpr (P == 0) {
        s.pending = c;
        s.indexLow = p;
    } else if constexpr (P == 1) {
        s.pending |= c << 8;
        s.indexLow ^= c;
    } else if constexpr (P == 2) {
        s.pending |= c << 16;
        s.indexHigh = p;
    } else {
        s.pending |= c << 24;
        s.indexHigh ^= c;
        std::uint8_t* const kNext = s.k + 4 == ks.keyRingEnd ? ks.keyTable : s.k + 4;
        std::uint8_t* const fNext = s.f + 4 == ks.feedbackRingEnd ? ks.feedbackTable : s.f + 4;
        const std::uint32_t next =
            CompleteWord(s.pending, s.indexLow & 0xFFu, s.indexHigh & 0xFFu, kNext, fNext);
        s.key = next ^ LoadWord(kNext);
        s.k = kNext;
        s.f = fNext;
    }
}

// The tail, count mod 4 bytes from the entry phase; then the record.
template <bool Encrypt, int Entry>
inline void Finish(KeyStream& ks, State& s, const std::uint8_t* in, std::uint8_t* out,
                   std::int32_t count) {
    constexpr int P1 = (Entry + 1) & 3, P2 = (Entry + 2) & 3;
    const std::int32_t tail = count & 3;
    if (tail > 0) Byte<Encrypt, Entry>(ks, s, in, out);
    if (tail > 1) Byte<Encrypt, P1>(ks, s, in, out);
    if (tail > 2) Byte<Encrypt, P2>(ks, s, in, out);

    Store(ks, s, static_cast<std::uint32_t>(Entry + tail) & 3u);
}

// A call of 1 to 3 bytes, such as the ones with which a slot call starts
// or ends: those bytes alone, straight through, with no test of the count.
template <bool Encrypt, int Entry, int Count>
void ShortBytes(KeyStream& ks, std::uint8_t* feedbackCursor, const std::uint8_t* in,
                std::uint8_t* out, std::int32_t) {
    State s = Load<Entry>(ks, feedbackCursor);
    Byte<Encrypt, Entry>(ks, s, in, out);
    if constexpr (Count > 1) Byte<Encrypt, (Entry + 1) & 3>(ks, s, in, out);
    if constexpr (Count > 2) Byte<Encrypt, (Entry + 2) & 3>(ks, s, in, out);
    Store(ks, s, (Entry + Count) & 3);
}

// A call of four bytes or more: the passes, then the tail.
template <bool Encrypt, int Entry>
void RunBytes(KeyStream& ks, std::uint8_t* feedbackCursor, const std::uint8_t* in,
              std::uint8_t* out, std::int32_t count) {
    constexpr int kShift = 8 * Entry;
    std::uint8_t* const keyTable = ks.keyTable;
    std::uint8_t* const feedbackTable = ks.feedbackTable;
    const std::uint8_t* const keyRingEnd = ks.keyRingEnd;
    const std::uint8_t* const feedbackRingEnd = ks.feedbackRingEnd;
    State s = Load<Entry>(ks, feedbackCursor);
    std::uint32_t cur = LoadWord(s.f);
    // The current word's input bytes before the phase, in its low bytes.
    // Encrypting, they are the ciphertext so far XOR the key bytes there.
    std::uint32_t head = 0;
    if constexpr (Entry > 0) {
        const std::uint32_t c = s.pending & LowBytes(Entry);
        head = Encrypt ? (c ^ s.key) & LowBytes(Entry) : c;
    }
    std::uint32_t x = 0, y = 0;  // the last completed word's input and output

    const auto pass = [&](std::uint8_t* kNext, std::uint8_t* fNext) {
        // Read the input before writing the output: in place is allowed.
        const std::uint32_t bytes = LoadWord(in);
        x = bytes;
        if constexpr (Entry > 0) x = head | (bytes << kShift);
        const std::uint32_t kx = LoadWord(s.k) ^ x;
        y = cur ^ kx;
        cur = FeedbackStep<Encrypt>(cur, x, kx, kNext, fNext);
        if constexpr (Entry > 0) {
            head = bytes >> (32 - kShift);
            // Bytes 0 to e-1 of the next word, keyed by the new feedback word.
            const std::uint32_t nextY = cur ^ LoadWord(kNext) ^ head;
            StoreWord(out, (y >> kShift) | (nextY << (32 - kShift)));
        } else {
            StoreWord(out, y);
        }
        in += 4;
        out += 4;
        s.k = kNext;
        s.f = fNext;
    };

    for (std::int32_t passes = count / 4; passes > 0;) {
        // The passes before the first whose completion reaches a ring end.
        const auto toEnd = static_cast<std::int32_t>(
            std::min(static_cast<std::size_t>(keyRingEnd - s.k),
                     static_cast<std::size_t>(feedbackRingEnd - s.f)) / 4);
        const std::int32_t inner = std::min(passes, toEnd) - 1;
        for (std::int32_t i = 0; i < inner; ++i) pass(s.k + 4, s.f + 4);
        passes -= inner + 1;
        pass(s.k + 4 == keyRingEnd ? keyTable : s.k + 4,
             s.f + 4 == feedbackRingEnd ? feedbackTable : s.f + 4);
    }

    // Back to the record's form: the current word's bytes so far or, at a
    // word boundary, the last word completed.
    s.key = cur ^ LoadWord(s.k);
    if constexpr (Entry > 0) {
        x = head;
        y = (s.key ^ head) & LowBytes(Entry);
    }
    const std::uint32_t c = Encrypt ? y : x;
    const std::uint32_t b = (c >> 8) ^ (Encrypt ? x : y);
    s.pending = c;
    s.indexLow = b & 0xFFu;
    s.indexHigh = (b >> 16) & 0xFFu;

    Finish<Encrypt, Entry>(ks, s, in, out, count);
}

using Path = void (*)(KeyStream&, std::uint8_t*, const std::uint8_t*, std::uint8_t*,
                      std::int32_t);

// By direction, entry phase, and count for counts of 1 to 3 (0: 4 or more).
constexpr Path kPaths[2][4][4] = {
    {
     {RunBytes<false, 0>, ShortBytes<false, 0, 1>, ShortBytes<false, 0, 2>,
      ShortBytes<false, 0, 3>},
     {RunBytes<false, 1>, ShortBytes<false, 1, 1>, ShortBytes<false, 1, 2>,
      ShortBytes<false, 1, 3>},
     {RunBytes<false, 2>, ShortBytes<false, 2, 1>, ShortBytes<false, 2, 2>,
      ShortBytes<false, 2, 3>},
     {RunBytes<false, 3>, ShortBytes<false, 3, 1>, ShortBytes<false, 3, 2>,
      ShortBytes<false, 3, 3>}},
    {
     {RunBytes<true, 0>, ShortBytes<true, 0, 1>, ShortBytes<true, 0, 2>,
      ShortBytes<true, 0, 3>},
     {RunBytes<true, 1>, ShortBytes<true, 1, 1>, ShortBytes<true, 1, 2>,
      ShortBytes<true, 1, 3>},
     {RunBytes<true, 2>, ShortBytes<true, 2, 1>, ShortBytes<true, 2, 2>,
      ShortBytes<true, 2, 3>},
     {RunBytes<true, 3>, ShortBytes<true, 3, 1>, ShortBytes<true, 3, 2>,
      ShortBytes<true, 3, 3>}}};

}  // namespace

void TransformBytes(KeyStream& ks, const std::uint8_t* input, std::uint8_t* output,
                    std::int32_t count, int direction) {
    if (count <= 0) return;
    // The cursors are read and written one at a time: one wide access to
    // both would wait for the separate stores of the call before.
    std::uint8_t* const feedbackCursor = ks.feedbackCursor;
    const auto phase = static_cast<std::uint32_t>(feedbackCursor - ks.feedbackTable) & 3u;
    kPaths[direction != 0][phase][count < 4 ? count : 0](ks, feedbackCursor, input, output, count);
}

}  // namespace veltrano
