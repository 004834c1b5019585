// packBitsEncodeRow: greedy single-pass PackBits encoder for one channel row.
//
// The greedy rules: at each position count how many following bytes repeat
// the current one (at most 126); three or more equal bytes go out as a run,
// everything else collects in a literal of at most 127 bytes, which is sent
// when a run starts, when it is full, or at the end of the row.
//
// Every position of a literal is tested afresh, so a literal stretch ends
// exactly at the first position where three equal bytes stand together.
// The encoder therefore looks for that position directly, sends the stretch
// in front of it as literals of 127 bytes and a shorter last one (their
// lengths known in advance, so each header goes out before its bytes), and
// then measures the run: the same packets as position by position, found in
// wide steps.
//
// The plain path compares byte by byte. The SSE2 path takes the row in
// windows of 64 positions (32 where registers are 32 bits wide) and turns
// each into bit masks: `equal` has bit i set where byte i of the window
// equals byte i + 1; a stretch of equal bytes is a run when it holds three
// or more, so `starts` marks where such a stretch begins and `ends` its
// last but one byte. Within a window the runs are the starts and ends
// taken in pairs, lowest first, and the literal stretch in front of each
// is known; one window so serves every packet that begins in it, with no
// search per packet. A run that reaches the window's last position is
// measured on from the row, capped at 127 bytes, and the next window starts
// where it ends. Windows without three equal bytes are passed over two at a
// time. Near the end of the row the window's bytes are copied into a zeroed
// block and the bits past the row cleared, so that nothing past the row's
// last byte is read. The packets are put together in a block on the stack
// (see Stage) and moved to out in large copies.
#include "packbits_encode.h"

#include <string.h>

#include "../reader/packbits_moves.h"

namespace {

constexpr int32_t MAX_RUN = 127;
constexpr int32_t MAX_LITERAL = 127;

// The first position p >= from with row[p] == row[p + 1] == row[p + 2], or
// rowBytes if there is none. Reads nothing past row[rowBytes - 1].
inline int32_t findRunStart(const uint8_t* row, int32_t from, int32_t rowBytes) {
    int32_t p = from;
    for (; p + 2 < rowBytes; ++p) {
        if (row[p] == row[p + 1] && row[p + 1] == row[p + 2]) return p;
    }
    return rowBytes;
}

// How many bytes from row[at] on equal it, counted up to end (exclusive);
// those before row[from] are known to (at + 3 <= from <= end). The wide
// form compares 16 bytes at a time, the last block overlapping the one
// before it rather than reading past end.
template <bool WIDE>
inline int32_t runLength(const uint8_t* row, int32_t at, int32_t from, int32_t end) {
    const uint8_t value = row[at];
    int32_t q = from;
#if defined(__SSE2__)
    if constexpr (WIDE) {
        if (end - at >= 16) {
            const __m128i v = _mm_set1_epi8(static_cast<char>(value));
            for (;; q += 16) {
                if (q + 16 > end) {
                    if (q == end) break;
                    q = end - 16;  // bytes before q are known to be equal
                }
                const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + q));
                const int equal = _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, v));
                if (equal != 0xFFFF) return q + __builtin_ctz(~static_cast<unsigned>(equal)) - at;
            }
            return end - at;
        }
    }
#endif
    while (q < end && row[q] == value) ++q;
    return q - at;
}

// Sends row[from .. to) as literals of 127 bytes and a shorter last one at
// out + length; returns the new length.
inline int32_t putLiterals(const uint8_t* row, int32_t from, int32_t to, uint8_t* out, int32_t length) {
    while (from < to) {
        const int32_t count = to - from < MAX_LITERAL ? to - from : MAX_LITERAL;
        out[length++] = static_cast<uint8_t>(count - 1);
        packbits::copyBytes<false>(out + length, row + from, count);
        length += count;
        from += count;
    }
    return length;
}

inline int32_t putRun(uint8_t* out, int32_t length, uint8_t value, int32_t run) {
    out[length] = static_cast<uint8_t>(1 - run);
    out[length + 1] = value;
    return length + 2;
}

int32_t encodeRowPlain(const uint8_t* row, int32_t rowBytes, uint8_t* out) {
    int32_t length = 0;
    int32_t j = 0;
    while (j < rowBytes) {
        const int32_t runStart = findRunStart(row, j, rowBytes);
        length = putLiterals(row, j, runStart, out, length);
        if (runStart == rowBytes) break;
        const int32_t end = rowBytes - runStart < MAX_RUN ? rowBytes : runStart + MAX_RUN;
        const int32_t run = runLength<false>(row, runStart, runStart + 3, end);
        length = putRun(out, length, row[runStart], run);
        j = runStart + run;
    }
    return length;
}

#if defined(__SSE2__)

// A window's bit masks: one bit per position, as wide as a register.
#if UINTPTR_MAX > 0xFFFFFFFFu
using Mask = uint64_t;
inline int32_t lowestSet(Mask m) { return __builtin_ctzll(m); }
#else
using Mask = uint32_t;
inline int32_t lowestSet(Mask m) { return __builtin_ctz(m); }
#endif
constexpr int32_t WINDOW = 8 * static_cast<int32_t>(sizeof(Mask));

// Bit i set where at[i] == at[i + 1], for i from 0 to WINDOW - 1; reads
// at[0 .. WINDOW].
inline Mask equalNeighbours(const uint8_t* at) {
    Mask equal = 0;
    for (int32_t k = 0; k < WINDOW; k += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + k));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + k + 1));
        equal |= static_cast<Mask>(static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)))) << k;
    }
    return equal;
}

// The low `count` bits set, for count from 1 to WINDOW.
inline Mask lowBits(int32_t count) { return (static_cast<Mask>(2) << (count - 1)) - 1; }

constexpr Mask TOP_BIT = static_cast<Mask>(1) << (WINDOW - 1);

// Packets are put together in a block on the stack and moved to out in
// large exact copies, so that a literal's bytes can go in whole 16-byte
// blocks, running up to 127 bytes past its end into bytes the next packet
// overwrites; out itself receives only the packets.
constexpr int32_t STAGE_BYTES = 2048;  // moved to out once this many are held
constexpr int32_t STAGE_ROOM = 1 + 128;  // one literal with its overrun past that

struct Stage {
    uint8_t* out;
    int32_t sent;  // bytes moved to out
    int32_t held;  // bytes in block
    uint8_t block[STAGE_BYTES + STAGE_ROOM];
};

inline void sendHeld(Stage& stage) {
    memcpy(stage.out + stage.sent, stage.block, static_cast<size_t>(stage.held));
    stage.sent += stage.held;
    stage.held = 0;
}

inline void makeRoom(Stage& stage) {
    if (stage.held >= STAGE_BYTES) sendHeld(stage);
}

// Stages row[from .. to) as literals of 127 bytes and a shorter last one.
// Full literals go straight to out, after what is held (a long literal
// stretch is not copied twice). The last one's bytes are copied as 128
// while 128 row bytes are left from its first (no test of its length), else
// exactly.
inline void stageLiterals(Stage& stage, const uint8_t* row, int32_t from, int32_t to, int32_t rowBytes) {
    if (to - from >= MAX_LITERAL) {
        sendHeld(stage);
        for (; to - from >= MAX_LITERAL; from += MAX_LITERAL) {
            stage.out[stage.sent] = static_cast<uint8_t>(MAX_LITERAL - 1);
            packbits::copyBytes<true>(stage.out + stage.sent + 1, row + from, MAX_LITERAL);
            stage.sent += 1 + MAX_LITERAL;
        }
    }
    if (from >= to) return;
    const int32_t count = to - from;
    makeRoom(stage);
    uint8_t* const packet = stage.block + stage.held;
    packet[0] = static_cast<uint8_t>(count - 1);
    if (rowBytes - from >= 128) {
        packbits::copyBlocks(packet + 1, row + from, 8);
    } else {
        packbits::copyBytes<true>(packet + 1, row + from, count);
    }
    stage.held += 1 + count;
}

inline void stageRun(Stage& stage, uint8_t value, int32_t run) {
    makeRoom(stage);
    stage.block[stage.held] = static_cast<uint8_t>(1 - run);
    stage.block[stage.held + 1] = value;
    stage.held += 2;
}

int32_t encodeRowSse2(const uint8_t* row, int32_t rowBytes, uint8_t* out) {
    Stage stage;
    stage.out = out;
    stage.sent = 0;
    stage.held = 0;
    int32_t literal = 0;  // the first byte not yet staged
    int32_t w = 0;        // the window's first position
    Mask ahead = 0;       // equal of the window at aheadAt, found in advance
    int32_t aheadAt = -1;
    while (w + 2 < rowBytes) {
        // equal and beyond (the equality of the two bytes past the window)
        // for positions w .. w + WINDOW - 1; a window near the row's end is
        // read from a copy, its bits past the last pair cleared. Where two
        // windows fit, the next one's equal comes too, and both are passed
        // over when neither holds three equal bytes (the second's last
        // position taken as a possible start).
        Mask equal;
        Mask beyond = 0;
        const int32_t left = rowBytes - w;
        if (left >= 2 * WINDOW + 2) {
            equal = w == aheadAt ? ahead : equalNeighbours(row + w);
            ahead = equalNeighbours(row + w + WINDOW);
            aheadAt = w + WINDOW;
            if (((equal & ((equal >> 1) | (ahead << (WINDOW - 1)))) | (ahead & ((ahead >> 1) | TOP_BIT))) == 0) {
                w += 2 * WINDOW;
                continue;
            }
            beyond = ahead & 1;
        } else if (left >= WINDOW + 2) {
            equal = w == aheadAt ? ahead : equalNeighbours(row + w);
            beyond = row[w + WINDOW] == row[w + WINDOW + 1];
        } else {
            uint8_t copy[WINDOW + 16] = {};
            memcpy(copy, row + w, static_cast<size_t>(left));
            equal = equalNeighbours(copy) & lowBits(left - 1);
        }

        // A stretch of equal bytes is a run of the greedy rules when it holds
        // three or more; runs here start at the window's first position at
        // the earliest (the window starts where the last run ended or past
        // every byte already sent). `starts` marks each run's first
        // position, `ends` the last but one of each run that ends inside the
        // window; they pair up in order. A run that reaches the window's
        // last position has a start and no end: the last start.
        const Mask next1 = (equal >> 1) | (beyond << (WINDOW - 1));
        if ((equal & next1) == 0) {  // no three equal bytes: all literal
            w += WINDOW;
            continue;
        }
        Mask starts = equal & next1 & ~(equal << 1);
        Mask ends = equal & (equal << 1) & ~(equal >> 1) & ~TOP_BIT;
        while (ends != 0) {
            const int32_t first = lowestSet(starts);
            const int32_t last = lowestSet(ends) + 1;
            starts &= starts - 1;
            ends &= ends - 1;
            stageLiterals(stage, row, literal, w + first, rowBytes);
            stageRun(stage, row[w + first], last - first + 1);
            literal = w + last + 1;
        }

        int32_t next = w + WINDOW;  // where the next window starts
        if (starts != 0) {
            // The run goes on past the window: bytes up to row[w + WINDOW]
            // equal its first, the rest is measured from the row, and the
            // next window starts where it ends.
            const int32_t runStart = w + lowestSet(starts);
            stageLiterals(stage, row, literal, runStart, rowBytes);
            const int32_t end = rowBytes - runStart < MAX_RUN ? rowBytes : runStart + MAX_RUN;
            const int32_t known = w + WINDOW + 1 < end ? w + WINDOW + 1 : end;
            const int32_t run = runLength<true>(row, runStart, known, end);
            stageRun(stage, row[runStart], run);
            literal = next = runStart + run;
        }
        w = next;
    }
    stageLiterals(stage, row, literal, rowBytes, rowBytes);
    sendHeld(stage);
    return stage.sent;
}

#endif

}  // namespace

int32_t packBitsEncodeRowPlain(const uint8_t* row, int32_t rowBytes, uint8_t* out) {
    return encodeRowPlain(row, rowBytes, out);
}

#if defined(__SSE2__)
int32_t packBitsEncodeRowSse2(const uint8_t* row, int32_t rowBytes, uint8_t* out) {
    return encodeRowSse2(row, rowBytes, out);
}
#endif

int32_t packBitsEncodeRow(const uint8_t* row, int32_t rowBytes, uint8_t* out) {
#if defined(__SSE2__)
    return encodeRowSse2(row, rowBytes, out);
#else
    return encodeRowPlain(row, rowBytes, out);
#endif
}
