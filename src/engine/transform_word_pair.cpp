// Two word transforms in one loop. One stream's words form a single
// dependency chain, which leaves the processor idle most of each step; the
// steps of a second, independent stream fill that time.
//
// Each record keeps its own segments: inside a joint segment neither
// record's cursors reach a ring end, and a record whose next word wraps takes
// that word on its own. Once one run is done the other goes on in
// TransformWords. State stays in locals; the records are written at the end.
#include <algorithm>
#include <cstddef>

#include "engine.h"
#include "word_step.h"
#include "load_store.h"

namespace veltrano {
namespace {

// One record's state while the loop runs.
struct Lane {
    std::uint8_t* keyTable;
    std::uint8_t* feedbackTable;
    const std::uint8_t* keyRingEnd;
    const std::uint8_t* feedbackRingEnd;
    std::uint8_t* k;
    std::uint8_t* f;
    const std::uint8_t* in;
    std::uint8_t* out;
    std::int32_t count;
    std::uint32_t cur;

    explicit Lane(const WordRun& run)
        : keyTable(run.stream->keyTable),
          feedbackTable(run.stream->feedbackTable),
          keyRingEnd(run.stream->keyRingEnd),
          feedbackRingEnd(run.stream->feedbackRingEnd),
          k(run.stream->keyCursor),
          f(run.stream->feedbackCursor),
          in(run.input),
          out(run.output),
          count(run.wordCount),
          cur(LoadWord(f)) {}

    // Words before the one that reaches a ring end.
    std::int32_t Inner() const {
        return std::min(count, WordsBeforeRingEnd(k, keyRingEnd, f, feedbackRingEnd) - 1);
    }

    void Store(const WordRun& run) const {
        run.stream->keyCursor = k;
        run.stream->feedbackCursor = f;
    }
};

// The lane's word that wraps a cursor, taken on its own.
template <bool Encrypt>
void WrapWord(Lane& l) {
    std::uint8_t* const kNext = WrapAtRingEnd(l.k + 4, l.keyRingEnd, l.keyTable);
    std::uint8_t* const fNext = WrapAtRingEnd(l.f + 4, l.feedbackRingEnd, l.feedbackTable);
    l.cur = TransformWord<Encrypt>(l.cur, l.in, l.out, l.k, kNext, fNext);
    l.in += 4;
    l.out += 4;
    l.k = kNext;
    l.f = fNext;
    --l.count;
}

template <bool EncryptA, bool EncryptB>
void RunPair(const WordRun& runA, const WordRun& runB) {
    Lane a(runA), b(runB);
    while (a.count > 0 && b.count > 0) {
        const std::int32_t n = std::min(a.Inner(), b.Inner());
        // The hot loop: both chains' state in plain locals.
        std::uint8_t *ka = a.k, *fa = a.f, *oa = a.out, *kb = b.k, *fb = b.f, *ob = b.out;
        const std::uint8_t *ia = a.in, *ib = b.in;
        std::uint32_t ca = a.cur, cb = b.cur;
        for (std::int32_t i = 0; i < n; ++i) {
            std::uint8_t* const kaNext = KeepCursor(ka + 4);
            std::uint8_t* const faNext = KeepCursor(fa + 4);
            std::uint8_t* const kbNext = KeepCursor(kb + 4);
            std::uint8_t* const fbNext = KeepCursor(fb + 4);
            ca = TransformWord<EncryptA>(ca, ia, oa, ka, kaNext, faNext);
            cb = TransformWord<EncryptB>(cb, ib, ob, kb, kbNext, fbNext);
            ka = kaNext;
            fa = faNext;
            kb = kbNext;
            fb = fbNext;
            ia += 4;
            oa += 4;
            ib += 4;
            ob += 4;
        }
        a.k = ka, a.f = fa, a.in = ia, a.out = oa, a.cur = ca, a.count -= n;
        b.k = kb, b.f = fb, b.in = ib, b.out = ob, b.cur = cb, b.count -= n;
        // Whichever lane stopped short of a ring end with words left wraps now.
        if (a.count > 0 && a.Inner() == 0) WrapWord<EncryptA>(a);
        if (b.count > 0 && b.Inner() == 0) WrapWord<EncryptB>(b);
    }
    a.Store(runA);
    b.Store(runB);
    TransformWords(*runA.stream, a.in, a.out, a.count, runA.direction);
    TransformWords(*runB.stream, b.in, b.out, b.count, runB.direction);
}

}  // namespace

void TransformWordPair(const WordRun& first, const WordRun& second) {
    if (first.wordCount <= 0 || second.wordCount <= 0) {
        TransformWords(*first.stream, first.input, first.output, first.wordCount, first.direction);
        TransformWords(*second.stream, second.input, second.output, second.wordCount,
                       second.direction);
        return;
    }
    const bool encryptA = first.direction != kDecrypt, encryptB = second.direction != kDecrypt;
    if (encryptA && encryptB)
        RunPair<true, true>(first, second);
    else if (encryptA)
        RunPair<true, false>(first, second);
    else if (encryptB)
        RunPair<false, true>(first, second);
    else
        RunPair<false, false>(first, second);
}

}  // namespace veltrano
