// Byte moves for the PackBits codec: exact copies and fills of 1 to 129
// bytes, the packet sizes. The wide forms (SSE2) move 16 bytes at a time and
// cover the tail with one overlapping move, so they neither read nor write a
// byte outside [from, from + n) and [to, to + n); the plain forms are the C
// library's.
#pragma once

#include <stdint.h>
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace packbits {

// Copies n bytes (n >= 0); the two areas do not overlap.
template <bool WIDE>
inline void copyBytes(uint8_t* to, const uint8_t* from, int32_t n) {
#if defined(__SSE2__)
    if constexpr (WIDE) {
        if (n >= 16) {
            int32_t k = 0;
            for (; k + 16 <= n; k += 16) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(to + k),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + k)));
            }
            if (k < n) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(to + n - 16),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + n - 16)));
            }
        } else if (n >= 8) {
            uint64_t head, tail;
            memcpy(&head, from, 8);
            memcpy(&tail, from + n - 8, 8);
            memcpy(to, &head, 8);
            memcpy(to + n - 8, &tail, 8);
        } else if (n >= 4) {
            uint32_t head, tail;
            memcpy(&head, from, 4);
            memcpy(&tail, from + n - 4, 4);
            memcpy(to, &head, 4);
            memcpy(to + n - 4, &tail, 4);
        } else if (n > 0) {
            to[0] = from[0];
            to[n / 2] = from[n / 2];
            to[n - 1] = from[n - 1];
        }
        return;
    }
#endif
    if (n > 0) memcpy(to, from, static_cast<size_t>(n));
}

// Writes value to n bytes (n >= 0).
template <bool WIDE>
inline void fillBytes(uint8_t* to, uint8_t value, int32_t n) {
#if defined(__SSE2__)
    if constexpr (WIDE) {
        if (n >= 16) {
            const __m128i v = _mm_set1_epi8(static_cast<char>(value));
            int32_t k = 0;
            for (; k + 16 <= n; k += 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(to + k), v);
            if (k < n) _mm_storeu_si128(reinterpret_cast<__m128i*>(to + n - 16), v);
        } else if (n >= 8) {
            const uint64_t v = value * UINT64_C(0x0101010101010101);
            memcpy(to, &v, 8);
            memcpy(to + n - 8, &v, 8);
        } else if (n >= 4) {
            const uint32_t v = value * UINT32_C(0x01010101);
            memcpy(to, &v, 4);
            memcpy(to + n - 4, &v, 4);
        } else if (n > 0) {
            to[0] = value;
            to[n / 2] = value;
            to[n - 1] = value;
        }
        return;
    }
#endif
    if (n > 0) memset(to, value, static_cast<size_t>(n));
}

#if defined(__SSE2__)
// Copies `blocks` whole 16-byte blocks, whatever the bytes wanted: a packet
// of up to that many blocks in one fixed loop, where the caller has room
// for the bytes past its end and may read that far.
inline void copyBlocks(uint8_t* to, const uint8_t* from, int32_t blocks) {
    for (int32_t k = 0; k < 16 * blocks; k += 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + k), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + k)));
    }
}
#endif

}  // namespace packbits
