// PackBits row decoder: one packed channel row into its places in an
// interleaved pixel row.
//
// The plain path writes each decoded byte straight to its place. The SSE2
// path works in 16-byte blocks. It expands the packets into a chunk on the
// stack, most of them with no branch but the one on their kind, and moves
// the chunk to the row once it is nearly full and at the end: at stride 1
// as it stands, at strides 2 to 4 spread to every stride-th byte of the
// row 16 bytes at a time (spreading bytes just stored, packet by packet,
// would wait on those stores), merged with the other channels' bytes in
// between, or, in the forms for a row's first channel and its later ones,
// stored with 0 in between, or ORed into places that hold 0 (see
// spread_blocks.h). Other strides take the plain path. Only the bytes the
// complete packets produce reach the row.
#include "packbits_decode.h"

#include <stddef.h>
#include <string.h>

#include "packbits_moves.h"
#include "spread_blocks.h"

namespace {

using spreadblocks::CLEAR_BETWEEN;
using spreadblocks::KEEP_BETWEEN;
using spreadblocks::OR_INTO_PLACES;
using spreadblocks::PlaceMode;
using spreadblocks::clearBetween;
using spreadblocks::placeByte;

constexpr int32_t LONGEST_PACKET = 129;  // header 128: a run of 129

template <PlaceMode MODE>
int32_t decodeRowPlain(const uint8_t* source, int32_t sourceLength, uint8_t* destination, int32_t stride,
                       int32_t target) {
    const ptrdiff_t step = stride;
    constexpr bool CLEAR = MODE == CLEAR_BETWEEN;
    // The C library's moves where the bytes simply replace the row's.
    const bool whole = step == 1 && MODE != OR_INTO_PLACES;
    const ptrdiff_t limit = CLEAR ? (static_cast<ptrdiff_t>(target) - 1) * step + 1 : 0;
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
            if (CLEAR && step > 1) clearBetween(destination, at, write, step, limit);
            if (whole) {
                memcpy(destination + at, from, static_cast<size_t>(write));
                at += write;
            } else {
                for (int32_t k = 0; k < write; ++k, at += step) placeByte<MODE>(destination + at, from[k]);
            }
        } else {
            // Run: the next byte 257 - header times (128 is a run of 129).
            count = 257 - header;
            if (in >= sourceLength) return produced;  // the value byte is missing
            const uint8_t value = source[in++];
            const int32_t write = count < remaining ? count : remaining;
            if (CLEAR && step > 1) clearBetween(destination, at, write, step, limit);
            if (whole) {
                memset(destination + at, value, static_cast<size_t>(write));
                at += write;
            } else {
                for (int32_t k = 0; k < write; ++k, at += step) placeByte<MODE>(destination + at, value);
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

using spreadblocks::BLOCK;
using spreadblocks::loadBlock;
using spreadblocks::storeBlock;

constexpr int32_t CHUNK_BYTES = 4096;
// The last block of a packet expanded into the chunk may run on past the
// packet's end, into bytes that later packets overwrite or that are never
// spread.
constexpr int32_t CHUNK_SLACK = BLOCK;
// The source bytes a packet may read on the fast path: its header and the
// longest literal rounded up to whole blocks.
constexpr int32_t FAST_PACKET_READ = 1 + ((LONGEST_PACKET + BLOCK - 1) & ~(BLOCK - 1));
// The blocks that hold the longest literal, 128 bytes.
constexpr int32_t LITERAL_BLOCKS = 128 / BLOCK;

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
    int32_t filled;      // bytes expanded into the chunk
    int32_t spread;      // chunk bytes spread so far
};

// Spreads the chunk's bytes from `spread` on in whole blocks, as far as a
// further place of the row follows each block (at stride 1 nothing lies
// after a place, so all but the last byte).
template <PlaceMode MODE>
inline void spreadWholeBlocks(WideRow& r, const uint8_t* chunk) {
    uint8_t* rowAtChunk = r.destination + static_cast<ptrdiff_t>(r.chunkStart) * r.stride;
    const int32_t room = r.target - r.chunkStart;
    const int32_t end = r.filled < room - 1 ? r.filled : room - 1;
    // The result through a local: the stores through the row could alias r.
    const int32_t at = spreadblocks::spreadWholeBlocks<MODE>(chunk, rowAtChunk, r.stride, r.spread, end);
    r.spread = at;
}

// The chunk's unspread bytes, all of them.
template <PlaceMode MODE>
inline void spreadRest(WideRow& r, const uint8_t* chunk) {
    spreadWholeBlocks<MODE>(r, chunk);
    const ptrdiff_t step = r.stride;
    spreadblocks::spreadBytes<MODE>(chunk, r.spread, r.filled, r.destination + r.chunkStart * step, r.stride,
                                    (r.target - 1 - r.chunkStart) * step + 1);
    r.spread = r.filled;
}

// Expands packets into the chunk for as long as none of them can reach the
// end of the source, of the row or of the chunk, so that no packet needs a
// bound check, and leaves room in the chunk for one packet of the careful
// kind. A literal (at most 128 bytes) is moved as eight whole blocks
// whatever its length, and a run stores its value one block at a time:
// the branch on the kind is the only one most packets take. The blocks
// past a packet's end land in bytes that later packets overwrite or that
// are never spread.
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
        const size_t header = at[0];
        if (header < 128) {
            // Literal: the next header + 1 bytes. Eight blocks read at most
            // the header and 128 bytes after it, within FAST_PACKET_READ.
            const size_t count = header + 1;
            const uint8_t* const from = at + 1;
            packbits::copyBlocks(to, from, LITERAL_BLOCKS);
            at += count + 1;
            to += count;
        } else {
            // Run: the next byte 257 - header times.
            const size_t count = 257 - header;
            const __m128i value = _mm_set1_epi8(static_cast<char>(at[1]));
            storeBlock(to, value);
            for (size_t k = BLOCK; k < count; k += BLOCK) storeBlock(to + k, value);
            at += 2;
            to += count;
        }
    }
    const int32_t added = static_cast<int32_t>(to - chunk) - r.filled;
    r.in = static_cast<int32_t>(at - r.source);
    r.filled += added;
    r.produced += added;
}

// A literal's `write` bytes into the chunk: whole blocks where the source
// holds them, else exactly.
inline void expandLiteral(uint8_t* to, const uint8_t* from, int32_t write, int32_t sourceLeft) {
    if (sourceLeft >= ((write + BLOCK - 1) & ~(BLOCK - 1))) {
        for (int32_t k = 0; k < write; k += BLOCK) storeBlock(to + k, loadBlock(from + k));
        return;
    }
    packbits::copyBytes<true>(to, from, write);
}

// A run's `write` bytes into the chunk, in whole blocks.
inline void expandRun(uint8_t* to, uint8_t value, int32_t write) {
    const __m128i v = _mm_set1_epi8(static_cast<char>(value));
    for (int32_t k = 0; k < write; k += BLOCK) storeBlock(to + k, v);
}

template <PlaceMode MODE>
int32_t decodeRowWide(const uint8_t* source, int32_t sourceLength, uint8_t* destination, int32_t stride,
                      int32_t target) {
    if (target <= 0) return 0;

    uint8_t chunk[CHUNK_BYTES + CHUNK_SLACK];
    WideRow r = {source, sourceLength, destination, stride, target, 0, 0, 0, 0, 0};
    int32_t result;

    for (;;) {
        expandPackets(r, chunk);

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
            expandLiteral(chunk + r.filled, source + r.in, write, sourceLength - r.in);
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
            expandRun(chunk + r.filled, source[r.in++], write);
            r.filled += write;
        }

        // A packet that carries past the target counts in full; its excess
        // bytes have no place in the row and are not written.
        if (count >= remaining) {
            result = static_cast<int32_t>(static_cast<uint32_t>(target) + static_cast<uint32_t>(count - remaining));
            break;
        }
        r.produced += count;

        if (r.filled > CHUNK_BYTES - LONGEST_PACKET) {
            // Spread what whole blocks can be, and move the rest (less than
            // a block) to the front.
            spreadWholeBlocks<MODE>(r, chunk);
            memmove(chunk, chunk + r.spread, static_cast<size_t>(r.filled - r.spread));
            r.chunkStart += r.spread;
            r.filled -= r.spread;
            r.spread = 0;
        }
    }

    spreadRest<MODE>(r, chunk);
    return result;
}

// The wide path where it takes the stride: 1 to 4.
template <PlaceMode MODE>
int32_t decodeRowSse2(const uint8_t* source, int32_t sourceLength, uint8_t* destination, int32_t stride,
                      int32_t target) {
    if (stride < 1 || stride > 4) return decodeRowPlain<MODE>(source, sourceLength, destination, stride, target);
    return decodeRowWide<MODE>(source, sourceLength, destination, stride, target);
}

#endif

// The SSE2 path where the compiler targets SSE2, else the plain one.
template <PlaceMode MODE>
int32_t decodeRowChosen(const uint8_t* source, int32_t sourceLength, uint8_t* destination, int32_t stride,
                        int32_t target) {
#if defined(__SSE2__)
    return decodeRowSse2<MODE>(source, sourceLength, destination, stride, target);
#else
    return decodeRowPlain<MODE>(source, sourceLength, destination, stride, target);
#endif
}

}  // namespace

int32_t packBitsDecodeRowPlain(const uint8_t* source, int32_t sourceLength, uint8_t* destination,
                               int32_t stride, int32_t target) {
    return decodeRowPlain<KEEP_BETWEEN>(source, sourceLength, destination, stride, target);
}

int32_t packBitsDecodeRowClearingPlain(const uint8_t* source, int32_t sourceLength, uint8_t* destination,
                                       int32_t stride, int32_t target) {
    return decodeRowPlain<CLEAR_BETWEEN>(source, sourceLength, destination, stride, target);
}

int32_t packBitsDecodeRowOrPlain(const uint8_t* source, int32_t sourceLength, uint8_t* destination, int32_t stride,
                                 int32_t target) {
    return decodeRowPlain<OR_INTO_PLACES>(source, sourceLength, destination, stride, target);
}

#if defined(__SSE2__)
int32_t packBitsDecodeRowSse2(const uint8_t* source, int32_t sourceLength, uint8_t* destination,
                              int32_t stride, int32_t target) {
    return decodeRowSse2<KEEP_BETWEEN>(source, sourceLength, destination, stride, target);
}

int32_t packBitsDecodeRowClearingSse2(const uint8_t* source, int32_t sourceLength, uint8_t* destination,
                                      int32_t stride, int32_t target) {
    return decodeRowSse2<CLEAR_BETWEEN>(source, sourceLength, destination, stride, target);
}

int32_t packBitsDecodeRowOrSse2(const uint8_t* source, int32_t sourceLength, uint8_t* destination, int32_t stride,
                                int32_t target) {
    return decodeRowSse2<OR_INTO_PLACES>(source, sourceLength, destination, stride, target);
}
#endif

int32_t packBitsDecodeRow(const uint8_t* source, int32_t sourceLength, uint8_t* destination, int32_t stride,
                          int32_t target) {
    return decodeRowChosen<KEEP_BETWEEN>(source, sourceLength, destination, stride, target);
}

int32_t packBitsDecodeRowClearing(const uint8_t* source, int32_t sourceLength, uint8_t* destination,
                                  int32_t stride, int32_t target) {
    return decodeRowChosen<CLEAR_BETWEEN>(source, sourceLength, destination, stride, target);
}

int32_t packBitsDecodeRowOr(const uint8_t* source, int32_t sourceLength, uint8_t* destination, int32_t stride,
                            int32_t target) {
    return decodeRowChosen<OR_INTO_PLACES>(source, sourceLength, destination, stride, target);
}
