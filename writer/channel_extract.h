// Takes one channel out of a row of 24-bit pixels, in place: byte x of the
// row becomes byte 3 * x + channel (0, 1 or 2), for x from 0 to width - 1;
// the plain form starts at pixel `from`.
//
// The plain path moves one byte at a time. The SSE2 path (where the
// compiler targets it) takes 32 pixels at a time: the 96 bytes are loaded
// in six blocks and spread apart by five rounds of byte interleaving, after
// which each channel stands in two blocks. A block of the result is stored
// at x only once all 96 bytes from 3 * x on are loaded, and later blocks
// read from 3 * (x + 32) on, past what was stored, so working in place is
// safe. The last width % 32 pixels take the plain loop. Neither reads past
// byte 3 * width - 1 of the row nor writes past byte width - 1.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pixelrows {

constexpr int32_t PIXEL_BYTES = 3;

inline void extractChannelPlain(uint8_t* row, int32_t width, int32_t channel, int32_t from = 0) {
    const uint8_t* in = row + static_cast<ptrdiff_t>(from) * PIXEL_BYTES + channel;
    for (int32_t x = from; x < width; ++x, in += PIXEL_BYTES) row[x] = *in;
}

#if defined(__SSE2__)

constexpr int32_t WIDE_PIXELS = 32;

template <int32_t CHANNEL>
inline int32_t extractChannelBlocks(uint8_t* row, int32_t width) {
    int32_t x = 0;
    for (; x + WIDE_PIXELS <= width; x += WIDE_PIXELS) {
        const uint8_t* in = row + static_cast<ptrdiff_t>(x) * PIXEL_BYTES;
        __m128i v[6];
        for (int k = 0; k < 6; ++k) v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * k));
        // Each round interleaves block k with block k + 3; after five, blocks
        // 2c and 2c + 1 hold channel c of the 32 pixels. The compiler drops
        // the steps that the two wanted blocks do not depend on.
        for (int round = 0; round < 5; ++round) {
            const __m128i n0 = _mm_unpacklo_epi8(v[0], v[3]);
            const __m128i n1 = _mm_unpackhi_epi8(v[0], v[3]);
            const __m128i n2 = _mm_unpacklo_epi8(v[1], v[4]);
            const __m128i n3 = _mm_unpackhi_epi8(v[1], v[4]);
            const __m128i n4 = _mm_unpacklo_epi8(v[2], v[5]);
            const __m128i n5 = _mm_unpackhi_epi8(v[2], v[5]);
            v[0] = n0;
            v[1] = n1;
            v[2] = n2;
            v[3] = n3;
            v[4] = n4;
            v[5] = n5;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x), v[2 * CHANNEL]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x + 16), v[2 * CHANNEL + 1]);
    }
    return x;
}

inline void extractChannelSse2(uint8_t* row, int32_t width, int32_t channel) {
    const int32_t done = channel == 0   ? extractChannelBlocks<0>(row, width)
                         : channel == 1 ? extractChannelBlocks<1>(row, width)
                                        : extractChannelBlocks<2>(row, width);
    extractChannelPlain(row, width, channel, done);
}

#endif

// The SSE2 path where it exists.
inline void extractChannel(uint8_t* row, int32_t width, int32_t channel) {
#if defined(__SSE2__)
    extractChannelSse2(row, width, channel);
#else
    extractChannelPlain(row, width, channel);
#endif
}

}  // namespace pixelrows
