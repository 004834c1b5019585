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

using spreadblocks::CLEAR_BETWEEN;
using spreadblocks::KEEP_BETWEEN;
using spreadblocks::PlaceMode;

// Bytes first..count - 1, one at a time.
template <PlaceMode MODE>
void spreadBytes(const uint8_t* from, int32_t first, int32_t count, uint8_t* to, int32_t stride) {
    if (count <= first) return;
    const ptrdiff_t step = stride;
    uint8_t* at = to + first * step;
    if (MODE == CLEAR_BETWEEN && stride > 1) {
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

template <PlaceMode MODE>
void spreadWide(const uint8_t* from, int32_t count, uint8_t* to, int32_t stride) {
    // Blocks up to the last place, which follows the last block.
    const int32_t end = count - 1;
    int32_t done = 0;
    if (stride == 2) done = spreadblocks::spreadBlocks<2, MODE>(from, to, 0, end);
    if (stride == 3) done = spreadblocks::spreadBlocks<3, MODE>(from, to, 0, end);
    if (stride == 4) done = spreadblocks::spreadBlocks<4, MODE>(from, to, 0, end);
    spreadBytes<MODE>(from, done, count, to, stride);
}

#endif

}  // namespace

void spreadChannelRowPlain(const uint8_t* from, int32_t count, uint8_t* to, int32_t stride) {
    spreadBytes<KEEP_BETWEEN>(from, 0, count, to, stride);
}

void spreadChannelRowClearingPlain(const uint8_t* from, int32_t count, uint8_t* to, int32_t stride) {
    spreadBytes<CLEAR_BETWEEN>(from, 0, count, to, stride);
}

#if defined(__SSE2__)
void spreadChannelRowSse2(const uint8_t* from, int32_t count, uint8_t* to, int32_t stride) {
    spreadWide<KEEP_BETWEEN>(from, count, to, stride);
}

void spreadChannelRowClearingSse2(const uint8_t* from, int32_t count, uint8_t* to, int32_t stride) {
    spreadWide<CLEAR_BETWEEN>(from, count, to, stride);
}
#endif

void spreadChannelRow(const uint8_t* from, int32_t count, uint8_t* to, int32_t stride) {
#if defined(__SSE2__)
    spreadWide<KEEP_BETWEEN>(from, count, to, stride);
#else
    spreadBytes<KEEP_BETWEEN>(from, 0, count, to, stride);
#endif
}

void spreadChannelRowClearing(const uint8_t* from, int32_t count, uint8_t* to, int32_t stride) {
#if defined(__SSE2__)
    spreadWide<CLEAR_BETWEEN>(from, count, to, stride);
#else
    spreadBytes<CLEAR_BETWEEN>(from, 0, count, to, stride);
#endif
}
