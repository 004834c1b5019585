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
#include "packbits_encode.h"

#include "../reader/packbits_moves.h"

namespace {

constexpr int32_t MAX_RUN = 127;
constexpr int32_t MAX_LITERAL = 127;

// The first position p >= from with row[p] == row[p + 1] == row[p + 2], or
// rowBytes if there is none. Reads nothing past row[rowBytes - 1].
template <bool WIDE>
inline int32_t findRunStart(const uint8_t* row, int32_t from, int32_t rowBytes) {
    int32_t p = from;
#if defined(__SSE2__)
    if constexpr (WIDE) {
        // Bytes p .. p + 15 against their next and next-but-one neighbours.
        for (; p + 18 <= rowBytes; p += 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + p));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + p + 1));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + p + 2));
            const int mask = _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, b), _mm_cmpeq_epi8(b, c)));
            if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        }
    }
#endif
    for (; p + 2 < rowBytes; ++p) {
        if (row[p] == row[p + 1] && row[p + 1] == row[p + 2]) return p;
    }
    return rowBytes;
}

// How many bytes from row[at] on equal it, counted up to end (exclusive);
// the first three are known to.
template <bool WIDE>
inline int32_t runLength(const uint8_t* row, int32_t at, int32_t end) {
    const uint8_t value = row[at];
    int32_t q = at + 3;
#if defined(__SSE2__)
    if constexpr (WIDE) {
        const __m128i v = _mm_set1_epi8(static_cast<char>(value));
        for (; q + 16 <= end; q += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + q));
            const int equal = _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, v));
            if (equal != 0xFFFF) return q + __builtin_ctz(~static_cast<unsigned>(equal)) - at;
        }
    }
#endif
    while (q < end && row[q] == value) ++q;
    return q - at;
}

template <bool WIDE>
int32_t encodeRow(const uint8_t* row, int32_t rowBytes, uint8_t* out) {
    int32_t length = 0;
    int32_t j = 0;
    while (j < rowBytes) {
        const int32_t runStart = findRunStart<WIDE>(row, j, rowBytes);
        while (j < runStart) {
            const int32_t count = runStart - j < MAX_LITERAL ? runStart - j : MAX_LITERAL;
            out[length++] = static_cast<uint8_t>(count - 1);
            packbits::copyBytes<WIDE>(out + length, row + j, count);
            length += count;
            j += count;
        }
        if (runStart == rowBytes) break;
        const int32_t end = rowBytes - runStart < MAX_RUN ? rowBytes : runStart + MAX_RUN;
        const int32_t run = runLength<WIDE>(row, runStart, end);
        out[length++] = static_cast<uint8_t>(1 - run);
        out[length++] = row[runStart];
        j = runStart + run;
    }
    return length;
}

}  // namespace

int32_t packBitsEncodeRowPlain(const uint8_t* row, int32_t rowBytes, uint8_t* out) {
    return encodeRow<false>(row, rowBytes, out);
}

#if defined(__SSE2__)
int32_t packBitsEncodeRowSse2(const uint8_t* row, int32_t rowBytes, uint8_t* out) {
    return encodeRow<true>(row, rowBytes, out);
}
#endif

int32_t packBitsEncodeRow(const uint8_t* row, int32_t rowBytes, uint8_t* out) {
#if defined(__SSE2__)
    return encodeRow<true>(row, rowBytes, out);
#else
    return encodeRow<false>(row, rowBytes, out);
#endif
}
