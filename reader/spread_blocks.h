// Spreading the bytes of one channel to every stride-th byte of an
// interleaved row, shared by the PackBits decoder and the raw rows' spread:
// how a channel's bytes meet what the row holds, the byte-at-a-time spread,
// and the SSE2 blocks that spread 16 bytes at a time at strides 1 to 4.
//
// spreadBlock<S, MODE>(to, v) writes the 16 bytes of v to to[0], to[S],
// ..., to[15 * S] and touches to[0 .. 16 * S - 1], so S - 1 bytes past the
// last place.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace spreadblocks {

// What a channel's bytes do to the row.
enum PlaceMode : int32_t {
    // Each byte to its place; the bytes in between are read and written
    // back unchanged (a load, a mask and a store per block).
    KEEP_BETWEEN,
    // Each byte to its place, and the stride - 1 bytes after each place but
    // the row's last become 0 (stores only): a row's first channel.
    CLEAR_BETWEEN,
    // Each byte ORed into its place, the bytes in between unchanged: a later
    // channel of a row whose places the first channel cleared.
    OR_INTO_PLACES,
};

// Writes 0 to the bytes from `at` to the last one between the places of
// the next `places` places, stopping before `limit` (one past the row's
// last place); the places themselves are written next.
inline void clearBetween(uint8_t* row, ptrdiff_t at, int32_t places, ptrdiff_t step, ptrdiff_t limit) {
    const ptrdiff_t end = at + places * step < limit ? at + places * step : limit;
    memset(row + at, 0, static_cast<size_t>(end - at));
}

// One byte to its place.
template <PlaceMode MODE>
inline void placeByte(uint8_t* at, uint8_t value) {
    if constexpr (MODE == OR_INTO_PLACES) {
        *at |= value;
    } else {
        *at = value;
    }
}

// from[first .. count - 1] to to[first * stride], ..., one byte at a time;
// `limit` is one past the row's last place (for the clearing form).
template <PlaceMode MODE>
inline void spreadBytes(const uint8_t* from, int32_t first, int32_t count, uint8_t* to, int32_t stride,
                        ptrdiff_t limit) {
    if (count <= first) return;
    const ptrdiff_t step = stride;
    uint8_t* at = to + first * step;
    if (MODE == CLEAR_BETWEEN && stride > 1) clearBetween(to, first * step, count - first, step, limit);
    if (stride == 1 && MODE != OR_INTO_PLACES) {
        memcpy(at, from + first, static_cast<size_t>(count - first));
        return;
    }
    for (int32_t i = first; i < count; ++i, at += step) placeByte<MODE>(at, from[i]);
}

#if defined(__SSE2__)

constexpr int32_t BLOCK = 16;

inline __m128i loadBlock(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void storeBlock(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Puts `placed`, which holds the block's bytes where take is set and 0
// elsewhere, into the 16 bytes at `at`.
template <PlaceMode MODE>
inline void putBlock(uint8_t* at, __m128i take, __m128i placed) {
    if constexpr (MODE == CLEAR_BETWEEN) {
        storeBlock(at, placed);
    } else if constexpr (MODE == OR_INTO_PLACES) {
        storeBlock(at, _mm_or_si128(loadBlock(at), placed));
    } else {
        storeBlock(at, _mm_or_si128(_mm_andnot_si128(take, loadBlock(at)), placed));
    }
}

template <int32_t STRIDE, PlaceMode MODE>
inline void spreadBlock(uint8_t* to, __m128i v) {
    static_assert(STRIDE >= 1 && STRIDE <= 4, "strides 1 to 4 only");
    const __m128i zero = _mm_setzero_si128();
    if constexpr (STRIDE == 1) {
        // The block as it stands: nothing lies between the places.
        storeBlock(to, MODE == OR_INTO_PLACES ? _mm_or_si128(loadBlock(to), v) : v);
    } else if constexpr (STRIDE == 2) {
        // Each byte paired with 0.
        const __m128i take = _mm_set1_epi16(0x00FF);
        putBlock<MODE>(to, take, _mm_unpacklo_epi8(v, zero));
        putBlock<MODE>(to + 16, take, _mm_unpackhi_epi8(v, zero));
    } else if constexpr (STRIDE == 4) {
        // Each byte followed by three zeros.
        const __m128i take = _mm_set1_epi32(0x000000FF);
        const __m128i low = _mm_unpacklo_epi8(v, zero);
        const __m128i high = _mm_unpackhi_epi8(v, zero);
        putBlock<MODE>(to, take, _mm_unpacklo_epi16(low, zero));
        putBlock<MODE>(to + 16, take, _mm_unpackhi_epi16(low, zero));
        putBlock<MODE>(to + 32, take, _mm_unpacklo_epi16(high, zero));
        putBlock<MODE>(to + 48, take, _mm_unpackhi_epi16(high, zero));
    } else {
        // In 16-bit pairs P0 = s0 s1, P1 = s2 s3, ..., P7 = s14 s15 of v,
        // the 48 output bytes are the pairs P0 P0 - P1 P1 - P2 P2 - ... P7
        // P7 -: each pair twice, then a gap. So with every pair doubled
        // into a 32-bit lane, each 16-byte part of the output is four such
        // lanes, and the mask takes the one byte of each pair that belongs
        // at its place.
        const __m128i low = _mm_unpacklo_epi16(v, v);   // P0P0 P1P1 P2P2 P3P3
        const __m128i high = _mm_unpackhi_epi16(v, v);  // P4P4 P5P5 P6P6 P7P7
        // Bytes 0..15: s0..s5 at 0, 3, 6, 9, 12, 15.
        const __m128i a = _mm_shuffle_epi32(low, _MM_SHUFFLE(2, 1, 1, 0));
        // Bytes 16..31: s6..s10 at 2, 5, 8, 11, 14.
        const __m128i b = _mm_castps_si128(
            _mm_shuffle_ps(_mm_castsi128_ps(low), _mm_castsi128_ps(high), _MM_SHUFFLE(1, 0, 3, 3)));
        // Bytes 32..47: s11..s15 at 1, 4, 7, 10, 13.
        const __m128i c = _mm_shuffle_epi32(high, _MM_SHUFFLE(3, 3, 2, 1));

        const __m128i take0 = _mm_setr_epi8(-1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1);
        const __m128i take1 = _mm_setr_epi8(0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0);
        const __m128i take2 = _mm_setr_epi8(0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0);
        putBlock<MODE>(to, take0, _mm_and_si128(take0, a));
        putBlock<MODE>(to + 16, take1, _mm_and_si128(take1, b));
        putBlock<MODE>(to + 32, take2, _mm_and_si128(take2, c));
    }
}

// Spreads from[at], from[at + 1], ... to to[at * STRIDE], ... in whole
// blocks while a block ends by `end` (at + 16 <= end); returns where it
// stopped. Every block touches STRIDE - 1 bytes past its last place, so
// the caller makes sure a place of the row follows byte end - 1.
template <int32_t STRIDE, PlaceMode MODE>
inline int32_t spreadBlocks(const uint8_t* from, uint8_t* to, int32_t at, int32_t end) {
    for (; at + BLOCK <= end; at += BLOCK) {
        spreadBlock<STRIDE, MODE>(to + static_cast<ptrdiff_t>(at) * STRIDE, loadBlock(from + at));
    }
    return at;
}

// spreadBlocks at the row's stride, 1 to 4; other strides spread nothing
// (at is returned as it is).
template <PlaceMode MODE>
inline int32_t spreadWholeBlocks(const uint8_t* from, uint8_t* to, int32_t stride, int32_t at, int32_t end) {
    switch (stride) {
        case 1: return spreadBlocks<1, MODE>(from, to, at, end);
        case 2: return spreadBlocks<2, MODE>(from, to, at, end);
        case 3: return spreadBlocks<3, MODE>(from, to, at, end);
        case 4: return spreadBlocks<4, MODE>(from, to, at, end);
        default: return at;
    }
}

#endif

}  // namespace spreadblocks
