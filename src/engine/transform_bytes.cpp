// The byte transform: the word transform's step spread over four bytes, so a
// stream can be cut anywhere. Each direction and entry phase has its own
// path that takes four bytes a pass; the state lives in locals for the call.
#include "engine.h"
#include "words.h"

namespace veltrano {
namespace {

struct ByteState {
    std::uint8_t* K;
    std::uint8_t* F;
    const std::uint8_t* keyRingEnd;
    const std::uint8_t* feedbackRingEnd;
    std::uint8_t* kc;  // key cursor
    std::uint8_t* fc;        // feedback cursor
    std::uint32_t pending;
    std::uint32_t indexLow;
    std::uint32_t indexHigh;
};

// One byte at a known phase. The fourth byte of a word completes it: wrap the
// cursors, form the next feedback word and store it at the new position.
template <bool Encrypt, int Phase>
inline void Step(ByteState& s, const std::uint8_t*& in, std::uint8_t*& out) {
    const std::uint32_t x = *in++;
    const std::uint32_t y = x ^ *s.fc ^ *s.kc;
    *out++ = static_cast<std::uint8_t>(y);
    const std::uint32_t p = Encrypt ? x : y;
    const std::uint32_t c = Encrypt ? y : x;
    ++s.kc;
    ++s.fc;
    if constexpr (Phase == 0) {
        s.pending = c;
        s.indexLow = p;
    } else if constexpr (Phase == 1) {
        s.pending = (s.pending & 0xFFFF00FFu) | (c << 8);
        s.indexLow ^= c;
    } else if constexpr (Phase == 2) {
        s.pending = (s.pending & 0xFF00FFFFu) | (c << 16);
        s.indexHigh = p;
    } else {
        s.pending = (s.pending & 0x00FFFFFFu) | (c << 24);
        s.indexHigh ^= c;
        if (s.kc == s.keyRingEnd) s.kc = s.K;
        if (s.fc == s.feedbackRingEnd) s.fc = s.F;
        const std::uint32_t next = s.pending ^ LoadWord(s.fc + 4 * (s.indexLow & 0xFFu)) ^
                                   LoadWord(s.kc + 4 * (s.indexHigh & 0xFFu));
        StoreWord(s.fc, next);
    }
}

template <bool Encrypt, int Entry>
void RunBytes(ByteState& s, const std::uint8_t* in, std::uint8_t* out, std::int32_t count) {
    constexpr int P1 = (Entry + 1) & 3, P2 = (Entry + 2) & 3, P3 = (Entry + 3) & 3;
    for (; count >= 4; count -= 4) {
        Step<Encrypt, Entry>(s, in, out);
        Step<Encrypt, P1>(s, in, out);
        Step<Encrypt, P2>(s, in, out);
        Step<Encrypt, P3>(s, in, out);
    }
    if (count > 0) Step<Encrypt, Entry>(s, in, out);
    if (count > 1) Step<Encrypt, P1>(s, in, out);
    if (count > 2) Step<Encrypt, P2>(s, in, out);
}

using Path = void (*)(ByteState&, const std::uint8_t*, std::uint8_t*, std::int32_t);

constexpr Path kDecryptPaths[4] = {RunBytes<false, 0>, RunBytes<false, 1>, RunBytes<false, 2>,
                                   RunBytes<false, 3>};
constexpr Path kEncryptPaths[4] = {RunBytes<true, 0>, RunBytes<true, 1>, RunBytes<true, 2>,
                                   RunBytes<true, 3>};

}  // namespace

void TransformBytes(KeyStream& ks, const std::uint8_t* input, std::uint8_t* output,
                    std::int32_t count, int direction) {
    if (count <= 0) return;
    ByteState s{ks.keyTable,  ks.feedbackTable,  ks.keyRingEnd, ks.feedbackRingEnd,
                ks.keyCursor, ks.feedbackCursor, ks.pendingCipher, ks.indexLow,
                ks.indexHigh};
    const Path* paths = direction != 0 ? kEncryptPaths : kDecryptPaths;
    paths[Phase(ks)](s, input, output, count);
    ks.keyCursor = s.kc;
    ks.feedbackCursor = s.fc;
    ks.pendingCipher = s.pending;
    ks.indexLow = static_cast<std::uint8_t>(s.indexLow);
    ks.indexHigh = static_cast<std::uint8_t>(s.indexHigh);
}

}  // namespace veltrano
