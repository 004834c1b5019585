// PackBits row decoder: one packed channel row straight into its places in
// an interleaved pixel row.
//
// Both paths walk the packets alike. At stride 1 each packet's bytes go
// straight to the destination. At a wider stride they are expanded into a
// chunk on the stack first, and the chunk is spread to every stride-th byte
// of the destination whenever it is nearly full and at the end; the SSE2
// path spreads 16 bytes per step, merging them into the other channels'
// bytes in between.
#include "packbits_decode.h"

#include <stddef.h>
#include <string.h>

#include "packbits_moves.h"

namespace {

constexpr int32_t CHUNK_BYTES = 1024;
constexpr int32_t LONGEST_PACKET = 129;  // header 128: a run of 129

#if defined(__SSE2__)

inline __m128i loadBlock(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Puts the bytes of `bytes` where take is set into the 16 bytes at `at`,
// keeping the others.
inline void mergeBlock(uint8_t* at, __m128i take, __m128i bytes) {
    const __m128i old = loadBlock(at);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at),
                     _mm_or_si128(_mm_andnot_si128(take, old), _mm_and_si128(take, bytes)));
}

// 16 bytes to to[0], to[2], ..., to[30]; touches to[0..31].
inline void spreadBlock2(uint8_t* to, __m128i v) {
    const __m128i take = _mm_set1_epi16(0x00FF);
    mergeBlock(to, take, _mm_unpacklo_epi8(v, v));
    mergeBlock(to + 16, take, _mm_unpackhi_epi8(v, v));
}

// 16 bytes to to[0], to[4], ..., to[60]; touches to[0..63].
inline void spreadBlock4(uint8_t* to, __m128i v) {
    const __m128i take = _mm_set1_epi32(0x000000FF);
    const __m128i low = _mm_unpacklo_epi8(v, v);
    const __m128i high = _mm_unpackhi_epi8(v, v);
    mergeBlock(to, take, _mm_unpacklo_epi16(low, low));
    mergeBlock(to + 16, take, _mm_unpackhi_epi16(low, low));
    mergeBlock(to + 32, take, _mm_unpacklo_epi16(high, high));
    mergeBlock(to + 48, take, _mm_unpackhi_epi16(high, high));
}

// 16 bytes s0..s15 to to[0], to[3], ..., to[45]; touches to[0..47]. Each
// 16-byte part of the output takes five or six of the bytes: the word
// shuffles put the byte pair that holds each one into the 16-bit lane where
// it belongs, in the low or the high half as needed, and the merge takes
// just that half.
inline void spreadBlock3(uint8_t* to, __m128i v) {
    // v in byte pairs: P0 = s0 s1, P1 = s2 s3, ..., P7 = s14 s15.
    // Output bytes 0..15 take s0..s5 at 0, 3, 6, 9, 12, 15: pairs P0 P0 - P1 P1 - P2 P2.
    __m128i a = _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 0, 0));  // P0 P1 P0 P1 P0 P1 P2 P3
    a = _mm_shufflelo_epi16(a, _MM_SHUFFLE(1, 0, 0, 0));         // P0 P0 -  P1
    a = _mm_shufflehi_epi16(a, _MM_SHUFFLE(2, 2, 0, 1));         // P1 -  P2 P2
    // Bytes 16..31 take s6..s10 at 2, 5, 8, 11, 14: pairs - P3 P3 - P4 P4 - P5.
    __m128i b = _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 2, 1, 1));  // P2 P3 P2 P3 P4 P5 P4 P5
    b = _mm_shufflelo_epi16(b, _MM_SHUFFLE(1, 1, 1, 1));         // -  P3 P3 -
    b = _mm_shufflehi_epi16(b, _MM_SHUFFLE(1, 0, 0, 0));         // P4 P4 -  P5
    // Bytes 32..47 take s11..s15 at 1, 4, 7, 10, 13: pairs P5 - P6 P6 - P7 P7 -.
    __m128i c = _mm_shuffle_epi32(v, _MM_SHUFFLE(3, 3, 3, 2));  // P4 P5 P6 P7 P6 P7 P6 P7
    c = _mm_shufflelo_epi16(c, _MM_SHUFFLE(2, 2, 0, 1));         // P5 -  P6 P6
    c = _mm_shufflehi_epi16(c, _MM_SHUFFLE(1, 1, 1, 1));         // -  P7 P7 -

    const __m128i take0 = _mm_setr_epi8(-1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1);
    const __m128i take1 = _mm_setr_epi8(0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0);
    const __m128i take2 = _mm_setr_epi8(0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0);
    mergeBlock(to, take0, a);
    mergeBlock(to + 16, take1, b);
    mergeBlock(to + 32, take2, c);
}

#endif

// Writes from[i] to to[i * stride] for the first i of n and returns how
// many: all of them on the plain path; on the SSE2 path, for strides 2 to 4,
// as many whole 16-byte blocks as may be spread. room is the number of the
// row's places from to[0] on (n <= room): a block reaches up to stride - 1
// bytes past its last place, so it is taken only where a further place of
// the row follows.
template <bool WIDE>
inline int32_t spreadReady(uint8_t* to, const uint8_t* from, int32_t n, int32_t stride, int32_t room) {
#if defined(__SSE2__)
    if constexpr (WIDE) {
        const int32_t wideEnd = n < room - 1 ? n : room - 1;
        int32_t i = 0;
        if (stride == 2) {
            for (; i + 16 <= wideEnd; i += 16) spreadBlock2(to + 2 * i, loadBlock(from + i));
            return i;
        }
        if (stride == 3) {
            for (; i + 16 <= wideEnd; i += 16) spreadBlock3(to + 3 * i, loadBlock(from + i));
            return i;
        }
        if (stride == 4) {
            for (; i + 16 <= wideEnd; i += 16) spreadBlock4(to + 4 * i, loadBlock(from + i));
            return i;
        }
    }
#endif
    (void)room;
    const ptrdiff_t step = stride;
    for (int32_t i = 0; i < n; ++i) to[i * step] = from[i];
    return n;
}

// Writes from[i] to to[i * stride] for every i below n.
template <bool WIDE>
inline void spreadAll(uint8_t* to, const uint8_t* from, int32_t n, int32_t stride, int32_t room) {
    const ptrdiff_t step = stride;
    for (int32_t i = spreadReady<WIDE>(to, from, n, stride, room); i < n; ++i) to[i * step] = from[i];
}

// A literal's `write` bytes, or a run's, to `to`. Into the chunk, the SSE2
// path moves whole 16-byte blocks and lets the last one run on into chunk
// bytes that later packets overwrite or that are never spread, which saves
// the branches on the packet's length; a literal is moved so only where the
// source holds the rounded-up length after its header.
constexpr int32_t CHUNK_SLACK = 16;

template <bool WIDE>
inline void expandLiteral(uint8_t* to, const uint8_t* from, int32_t write, bool intoChunk, int32_t sourceLeft) {
#if defined(__SSE2__)
    if (WIDE && intoChunk && sourceLeft >= ((write + 15) & ~15)) {
        for (int32_t k = 0; k < write; k += 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(to + k), loadBlock(from + k));
        return;
    }
#else
    (void)intoChunk;
    (void)sourceLeft;
#endif
    packbits::copyBytes<WIDE>(to, from, write);
}

template <bool WIDE>
inline void expandRun(uint8_t* to, uint8_t value, int32_t write, bool intoChunk) {
#if defined(__SSE2__)
    if (WIDE && intoChunk) {
        const __m128i v = _mm_set1_epi8(static_cast<char>(value));
        for (int32_t k = 0; k < write; k += 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(to + k), v);
        return;
    }
#else
    (void)intoChunk;
#endif
    packbits::fillBytes<WIDE>(to, value, write);
}

template <bool WIDE>
int32_t decodeRow(const uint8_t* source, int32_t sourceLength, uint8_t* destination, int32_t stride,
                  int32_t target) {
    if (target <= 0) return 0;

    // At stride 1 the packets are expanded in place; otherwise into the
    // chunk, whose first byte is place `chunkStart` of the row. The chunk is
    // spread when it is nearly full (spreading bytes just stored stalls on
    // the stores, so it is not done packet by packet) and at the end.
    uint8_t chunk[CHUNK_BYTES + CHUNK_SLACK];
    const bool direct = stride == 1;
    uint8_t* out = direct ? destination : chunk;
    int32_t chunkStart = 0;
    int32_t filled = 0;  // bytes expanded into out
    int32_t in = 0;
    int32_t produced = 0;
    int32_t result;

    for (;;) {
        if (in >= sourceLength) {  // the row ends before its target
            result = produced;
            break;
        }
        const int32_t header = source[in++];
        const int32_t remaining = target - produced;
        int32_t count;
        if (header < 128) {
            // Literal: the next header + 1 bytes.
            count = header + 1;
            if (count > sourceLength - in) {  // cut off inside the packet
                result = produced;
                break;
            }
            const int32_t write = count < remaining ? count : remaining;
            expandLiteral<WIDE>(out + filled, source + in, write, !direct, sourceLength - in);
            in += count;
            filled += write;
        } else {
            // Run: the next byte 257 - header times (128 is a run of 129).
            count = 257 - header;
            if (in >= sourceLength) {  // the value byte is missing
                result = produced;
                break;
            }
            const int32_t write = count < remaining ? count : remaining;
            expandRun<WIDE>(out + filled, source[in++], write, !direct);
            filled += write;
        }

        // A packet that carries past the target counts in full; its excess
        // bytes have no place in the row and are not written.
        if (count >= remaining) {
            result = static_cast<int32_t>(static_cast<uint32_t>(target) + static_cast<uint32_t>(count - remaining));
            break;
        }
        produced += count;

        if (!direct && filled > CHUNK_BYTES - LONGEST_PACKET) {
            // What is not spread yet (less than a block) moves to the front.
            const int32_t spread = spreadReady<WIDE>(destination + static_cast<ptrdiff_t>(chunkStart) * stride, chunk,
                                                     filled, stride, target - chunkStart);
            memmove(chunk, chunk + spread, static_cast<size_t>(filled - spread));
            chunkStart += spread;
            filled -= spread;
        }
    }

    if (!direct) {
        spreadAll<WIDE>(destination + static_cast<ptrdiff_t>(chunkStart) * stride, chunk, filled, stride,
                        target - chunkStart);
    }
    return result;
}

}  // namespace

int32_t packBitsDecodeRowPlain(const uint8_t* source, int32_t sourceLength, uint8_t* destination,
                               int32_t stride, int32_t target) {
    return decodeRow<false>(source, sourceLength, destination, stride, target);
}

#if defined(__SSE2__)
int32_t packBitsDecodeRowSse2(const uint8_t* source, int32_t sourceLength, uint8_t* destination,
                              int32_t stride, int32_t target) {
    return decodeRow<true>(source, sourceLength, destination, stride, target);
}
#endif

int32_t packBitsDecodeRow(const uint8_t* source, int32_t sourceLength, uint8_t* destination, int32_t stride,
                          int32_t target) {
#if defined(__SSE2__)
    return decodeRow<true>(source, sourceLength, destination, stride, target);
#else
    return decodeRow<false>(source, sourceLength, destination, stride, target);
#endif
}
