// Channel rows spread into interleaved rows; see row_spread.h.
//
// The SSE2 path spreads whole 16-byte blocks as long as a further place
// of the row follows each block (a block touches stride - 1 bytes past its
// last place), then the last bytes one at a time.
#include "row_spread.h"

#include <stddef.h>
#include <string.h>

#include "spread_blocks.h"

namespace {

// Bytes first..count - 1, one at a time.
template <bool CLEAR>
void spreadBytes(const uint8_t* from, int32_t first, int32_t count, uint8_t* to, int32_t stride) {
    if (count <= first) return;
    const ptrdiff_t step = stride;
    uint8_t* at = to + first * step;
    if (CLEAR && stride > 1) {
        // Every byte from the first place to the last, then the places.
        memset(at, 0, static_cast<size_t>((count - 1 - first) * step + 1));
    }
    if (stride == 1) {
        memcpy(at, from + first, static_cast<size_t>(count - first));
        return;
    }
    for (int32_t i = first; i < count; ++i, at += step) *at = from[i];
}

#if defined(__SSE2__)

template <bool CLEAR>
void spreadWide(const uint8_t* from, int32_t count, uint8_t* to, int32_t stride) {
    // Blocks up to the last place, which follows the last block.
    const int32_t end = count - 1;
    int32_t done = 0;
    if (stride == 2) done = spreadblocks::spreadBlocks<2, CLEAR>(from, to, 0, end);
    if (stride == 3) done = spreadblocks::spreadBlocks<3, CLEAR>(from, to, 0, end);
    if (stride == 4) done = spreadblocks::spreadBlocks<4, CLEAR>(from, to, 0, end);
    spreadBytes<CLEAR>(from, done, count, to, stride);
}

#endif

}  // namespace

void spreadChannelRowPlain(const uint8_t* from, int32_t count, uint8_t* to, int32_t stride) {
    spreadBytes<false>(from, 0, count, to, stride);
}

void spreadChannelRowClearingPlain(const uint8_t* from, int32_t count, uint8_t* to, int32_t stride) {
    spreadBytes<true>(from, 0, count, to, stride);
}

#if defined(__SSE2__)
void spreadChannelRowSse2(const uint8_t* from, int32_t count, uint8_t* to, int32_t stride) {
    spreadWide<false>(from, count, to, stride);
}

void spreadChannelRowClearingSse2(const uint8_t* from, int32_t count, uint8_t* to, int32_t stride) {
    spreadWide<true>(from, count, to, stride);
}
#endif

void spreadChannelRow(const uint8_t* from, int32_t count, uint8_t* to, int32_t stride) {
#if defined(__SSE2__)
    spreadWide<false>(from, count, to, stride);
#else
    spreadBytes<false>(from, 0, count, to, stride);
#endif
}

void spreadChannelRowClearing(const uint8_t* from, int32_t count, uint8_t* to, int32_t stride) {
#if defined(__SSE2__)
    spreadWide<true>(from, count, to, stride);
#else
    spreadBytes<true>(from, 0, count, to, stride);
#endif
}
