// PackBits row decoder: one packed channel row into its places in an
// interleaved pixel row.
//
// The plain path writes each decoded byte straight to its place. The SSE2
// path works in 16-byte blocks. At stride 1 it moves each packet's bytes
// straight to the row. At strides 2 to 4 it expands the packets into a
// chunk on the stack and spreads the chunk to every stride-th byte of the
// row 16 bytes at a time, merging them with the other channels' bytes in
// between, once the chunk is nearly full and at the end (spreading bytes
// just stored, packet by packet, would wait on those stores). Other strides
// take the plain path.
#include "packbits_decode.h"

#include <stddef.h>
#include <string.h>

#include "packbits_moves.h"

namespace {

constexpr int32_t LONGEST_PACKET = 129;  // header 128: a run of 129

int32_t decodeRowPlain(const uint8_t* source, int32_t sourceLength, uint8_t* destination, int32_t stride,
                       int32_t target) {
    const ptrdiff_t step = stride;
    ptrdiff_t at = 0;  // where the next decoded byte goes
    int32_t in = 0;
    int32_t produced = 0;

    while (produced < target) {
        if (in >= sourceLength) return produced;  // the row ends before its target
        const int32_t header = source[in++];
        const int32_t remaining = target - produced;
        int32_t count;

        if (header < 128) {
            // Literal: the next header + 1 bytes.
            count = header + 1;
            if (count > sourceLength - in) return produced;  // cut off inside the packet
            const uint8_t* from = source + in;
            in += count;
            const int32_t write = count < remaining ? count : remaining;
            if (step == 1) {
                memcpy(destination + at, from, static_cast<size_t>(write));
                at += write;
            } else {
                for (int32_t k = 0; k < write; ++k, at += step) destination[at] = from[k];
            }
        } else {
            // Run: the next byte 257 - header times (128 is a run of 129).
            count = 257 - header;
            if (in >= sourceLength) return produced;  // the value byte is missing
            const uint8_t value = source[in++];
            const int32_t write = count < remaining ? count : remaining;
            if (step == 1) {
                memset(destination + at, value, static_cast<size_t>(write));
                at += write;
            } else {
                for (int32_t k = 0; k < write; ++k, at += step) destination[at] = value;
            }
        }

        // A packet that carries past the target counts in full; its excess
        // bytes have no place in the row and are not written.
        if (count > remaining) {
            return static_cast<int32_t>(static_cast<uint32_t>(target) + static_cast<uint32_t>(count - remaining));
        }
        produced += count;
    }
    return produced;
}

#if defined(__SSE2__)

constexpr int32_t BLOCK = 16;
constexpr int32_t CHUNK_BYTES = 4096;
// The last block of a packet expanded into the chunk may run on past the
// packet's end, into bytes that later packets overwrite or that are never
// spread.
constexpr int32_t CHUNK_SLACK = BLOCK;
// The source bytes a packet may read on the fast path: its header and the
// longest literal rounded up to whole blocks.
constexpr int32_t FAST_PACKET_READ = 1 + ((LONGEST_PACKET + BLOCK - 1) & ~(BLOCK - 1));

inline __m128i loadBlock(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void storeBlock(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Puts the bytes of `bytes` where take is set into the 16 bytes at `at`,
// keeping the others.
inline void mergeBlock(uint8_t* at, __m128i take, __m128i bytes) {
    storeBlock(at, _mm_or_si128(_mm_andnot_si128(take, loadBlock(at)), _mm_and_si128(take, bytes)));
}

// spreadBlock<S>(to, v) writes the 16 bytes of v to to[0], to[S], ...,
// to[15 * S] and rewrites the bytes in between with their own values; it
// touches to[0 .. 16 * S - 1], so S - 1 bytes past the last place.
template <int32_t STRIDE>
inline void spreadBlock(uint8_t* to, __m128i v);

template <>
inline void spreadBlock<2>(uint8_t* to, __m128i v) {
    const __m128i take = _mm_set1_epi16(0x00FF);
    mergeBlock(to, take, _mm_unpacklo_epi8(v, v));
    mergeBlock(to + 16, take, _mm_unpackhi_epi8(v, v));
}

template <>
inline void spreadBlock<4>(uint8_t* to, __m128i v) {
    const __m128i take = _mm_set1_epi32(0x000000FF);
    const __m128i low = _mm_unpacklo_epi8(v, v);
    const __m128i high = _mm_unpackhi_epi8(v, v);
    mergeBlock(to, take, _mm_unpacklo_epi16(low, low));
    mergeBlock(to + 16, take, _mm_unpackhi_epi16(low, low));
    mergeBlock(to + 32, take, _mm_unpacklo_epi16(high, high));
    mergeBlock(to + 48, take, _mm_unpackhi_epi16(high, high));
}

// In 16-bit pairs P0 = s0 s1, P1 = s2 s3, ..., P7 = s14 s15 of v, the 48
// output bytes are the pairs P0 P0 - P1 P1 - P2 P2 - ... P7 P7 -: each pair
// twice, then a gap. So with every pair doubled into a 32-bit lane, each
// 16-byte part of the output is four such lanes, and the merge takes the
// one byte of each pair that belongs at its place.
template <>
inline void spreadBlock<3>(uint8_t* to, __m128i v) {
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
    mergeBlock(to, take0, a);
    mergeBlock(to + 16, take1, b);
    mergeBlock(to + 32, take2, c);
}

// Where one row stands on the SSE2 path.
struct WideRow {
    const uint8_t* source;
    int32_t sourceLength;
    uint8_t* destination;
    int32_t stride;
    int32_t target;
    int32_t in;          // the next source byte
    int32_t produced;    // bytes the complete packets so far stand for
    int32_t chunkStart;  // the row place of the chunk's first byte
    int32_t filled;      // bytes expanded into the chunk (at stride 1: into the row)
    int32_t spread;      // chunk bytes spread so far
};

// Spreads the chunk's bytes from `spread` on in whole blocks, as far as a
// further place of the row follows each block (a block touches stride - 1
// bytes past its last place).
template <int32_t STRIDE>
inline void spreadBlocks(WideRow& r, const uint8_t* chunk) {
    uint8_t* rowAtChunk = r.destination + static_cast<ptrdiff_t>(r.chunkStart) * STRIDE;
    const int32_t room = r.target - r.chunkStart;
    const int32_t end = r.filled < room - 1 ? r.filled : room - 1;
    int32_t at = r.spread;  // a local: the stores through the row could alias r
    for (; at + BLOCK <= end; at += BLOCK) {
        spreadBlock<STRIDE>(rowAtChunk + static_cast<ptrdiff_t>(at) * STRIDE, loadBlock(chunk + at));
    }
    r.spread = at;
}

// spreadBlocks at the row's stride, 2, 3 or 4.
inline void spreadWholeBlocks(WideRow& r, const uint8_t* chunk) {
    if (r.stride == 2) spreadBlocks<2>(r, chunk);
    if (r.stride == 3) spreadBlocks<3>(r, chunk);
    if (r.stride == 4) spreadBlocks<4>(r, chunk);
}

// The chunk's unspread bytes, all of them.
inline void spreadRest(WideRow& r, const uint8_t* chunk) {
    spreadWholeBlocks(r, chunk);
    const ptrdiff_t step = r.stride;
    uint8_t* rowAtChunk = r.destination + static_cast<ptrdiff_t>(r.chunkStart) * step;
    for (; r.spread < r.filled; ++r.spread) rowAtChunk[r.spread * step] = chunk[r.spread];
}

// Expands packets into the chunk for as long as none of them can reach the
// end of the source, of the row or of the chunk, so that no packet needs a
// bound check, and leaves room in the chunk for one packet of the careful
// kind. Runs and literals take the same steps, which saves the branch on
// the kind, which photographs make hard to predict: from the header and the
// byte after it (a run's value) come a mask that is set for a run and the
// value in every byte, and each 16-byte block of the packet is either the
// literal's next source bytes or the value.
inline void expandPackets(WideRow& r, uint8_t* chunk) {
    // The chunk holds the row's places from chunkStart on, so a packet that
    // ends at chunk position p has produced chunkStart + p bytes.
    const int32_t targetInChunk = r.target - r.chunkStart - LONGEST_PACKET - 1;
    const int32_t filledEnd = targetInChunk < CHUNK_BYTES - 2 * LONGEST_PACKET ? targetInChunk
                                                                               : CHUNK_BYTES - 2 * LONGEST_PACKET;
    if (r.sourceLength - r.in < FAST_PACKET_READ || r.filled > filledEnd) return;

    // Pointers, not r's fields, which the stores into the chunk could alias;
    // few enough to stay in registers on 32-bit x86.
    const uint8_t* at = r.source + r.in;
    const uint8_t* const atEnd = r.source + (r.sourceLength - FAST_PACKET_READ);
    uint8_t* to = chunk + r.filled;
    uint8_t* const toEnd = chunk + filledEnd;
    while (at <= atEnd && to <= toEnd) {
        // No branch on the kind: the count is one select, and the source
        // bytes taken come from a mask (with a second select, compilers
        // branch).
        const size_t header = at[0];
        const size_t count = header < 128 ? header + 1 : 257 - header;
        const size_t taken = 2 + (header & ((header >> 7) - 1));  // h + 2, or 2
        const __m128i pair = _mm_set1_epi16(static_cast<int16_t>(header | at[1] << 8));
        const __m128i isRun = _mm_srai_epi16(_mm_slli_epi16(pair, 8), 15);
        const __m128i value = _mm_srli_epi16(pair, 8);
        const __m128i runBytes = _mm_and_si128(isRun, _mm_packus_epi16(value, value));
        // Where the next packet starts and where its bytes go are known
        // before this one is expanded, which frees registers for the loop.
        const uint8_t* const from = at + 1;
        uint8_t* const into = to;
        at += taken;
        to += count;
        size_t k = 0;
        do {
            storeBlock(into + k, _mm_or_si128(_mm_andnot_si128(isRun, loadBlock(from + k)), runBytes));
            k += BLOCK;
        } while (k < count);
    }
    const int32_t added = static_cast<int32_t>(to - chunk) - r.filled;
    r.in = static_cast<int32_t>(at - r.source);
    r.filled += added;
    r.produced += added;
}

// A literal's `write` bytes to `to`: into the chunk whole blocks where the
// source holds them, else exactly.
inline void expandLiteral(uint8_t* to, const uint8_t* from, int32_t write, bool intoChunk, int32_t sourceLeft) {
    if (intoChunk && sourceLeft >= ((write + BLOCK - 1) & ~(BLOCK - 1))) {
        for (int32_t k = 0; k < write; k += BLOCK) storeBlock(to + k, loadBlock(from + k));
        return;
    }
    packbits::copyBytes<true>(to, from, write);
}

// A run's `write` bytes to `to`: into the chunk whole blocks, else exactly.
inline void expandRun(uint8_t* to, uint8_t value, int32_t write, bool intoChunk) {
    if (intoChunk) {
        const __m128i v = _mm_set1_epi8(static_cast<char>(value));
        for (int32_t k = 0; k < write; k += BLOCK) storeBlock(to + k, v);
        return;
    }
    packbits::fillBytes<true>(to, value, write);
}

int32_t decodeRowWide(const uint8_t* source, int32_t sourceLength, uint8_t* destination, int32_t stride,
                      int32_t target) {
    if (target <= 0) return 0;

    uint8_t chunk[CHUNK_BYTES + CHUNK_SLACK];
    const bool direct = stride == 1;
    uint8_t* out = direct ? destination : chunk;
    WideRow r = {source, sourceLength, destination, stride, target, 0, 0, 0, 0, 0};
    int32_t result;

    for (;;) {
        if (!direct) expandPackets(r, chunk);

        // One packet with every bound checked.
        if (r.in >= sourceLength) {  // the row ends before its target
            result = r.produced;
            break;
        }
        const int32_t header = source[r.in++];
        const int32_t remaining = target - r.produced;
        int32_t count;
        if (header < 128) {
            // Literal: the next header + 1 bytes.
            count = header + 1;
            if (count > sourceLength - r.in) {  // cut off inside the packet
                result = r.produced;
                break;
            }
            const int32_t write = count < remaining ? count : remaining;
            expandLiteral(out + r.filled, source + r.in, write, !direct, sourceLength - r.in);
            r.in += count;
            r.filled += write;
        } else {
            // Run: the next byte 257 - header times (128 is a run of 129).
            count = 257 - header;
            if (r.in >= sourceLength) {  // the value byte is missing
                result = r.produced;
                break;
            }
            const int32_t write = count < remaining ? count : remaining;
            expandRun(out + r.filled, source[r.in++], write, !direct);
            r.filled += write;
        }

        // A packet that carries past the target counts in full; its excess
        // bytes have no place in the row and are not written.
        if (count >= remaining) {
            result = static_cast<int32_t>(static_cast<uint32_t>(target) + static_cast<uint32_t>(count - remaining));
            break;
        }
        r.produced += count;

        if (!direct && r.filled > CHUNK_BYTES - LONGEST_PACKET) {
            // Spread what whole blocks can be, and move the rest (less than
            // a block) to the front.
            spreadWholeBlocks(r, chunk);
            memmove(chunk, chunk + r.spread, static_cast<size_t>(r.filled - r.spread));
            r.chunkStart += r.spread;
            r.filled -= r.spread;
            r.spread = 0;
        }
    }

    if (!direct) spreadRest(r, chunk);
    return result;
}

#endif

}  // namespace

int32_t packBitsDecodeRowPlain(const uint8_t* source, int32_t sourceLength, uint8_t* destination,
                               int32_t stride, int32_t target) {
    return decodeRowPlain(source, sourceLength, destination, stride, target);
}

#if defined(__SSE2__)
int32_t packBitsDecodeRowSse2(const uint8_t* source, int32_t sourceLength, uint8_t* destination,
                              int32_t stride, int32_t target) {
    if (stride < 1 || stride > 4) return decodeRowPlain(source, sourceLength, destination, stride, target);
    return decodeRowWide(source, sourceLength, destination, stride, target);
}
#endif

int32_t packBitsDecodeRow(const uint8_t* source, int32_t sourceLength, uint8_t* destination, int32_t stride,
                          int32_t target) {
#if defined(__SSE2__)
    return packBitsDecodeRowSse2(source, sourceLength, destination, stride, target);
#else
    return decodeRowPlain(source, sourceLength, destination, stride, target);
#endif
}
