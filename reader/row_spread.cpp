// Channel rows spread into interleaved rows; see row_spread.h.
//
// The SSE2 path spreads whole 16-byte blocks as long as a further place
// of the row follows each block (a block touches stride - 1 bytes past its
// last place), then the last bytes one at a time.
#include "row_spread.h"

#include <stddef.h>

#include "spread_blocks.h"

namespace {

using spreadblocks::CLEAR_BETWEEN;
using spreadblocks::KEEP_BETWEEN;
using spreadblocks::PlaceMode;

// One past the row's last place.
inline ptrdiff_t rowLimit(int32_t count, int32_t stride) { return (static_cast<ptrdiff_t>(count) - 1) * stride + 1; }

template <PlaceMode MODE>
void spreadPlain(const uint8_t* from, int32_t count, uint8_t* to, int32_t stride) {
    spreadblocks::spreadBytes<MODE>(from, 0, count, to, stride, rowLimit(count, stride));
}

#if defined(__SSE2__)

template <PlaceMode MODE>
void spreadWide(const uint8_t* from, int32_t count, uint8_t* to, int32_t stride) {
    // Blocks up to the last place, which follows the last block.
    const int32_t done = spreadblocks::spreadWholeBlocks<MODE>(from, to, stride, 0, count - 1);
    spreadblocks::spreadBytes<MODE>(from, done, count, to, stride, rowLimit(count, stride));
}

#endif

// The SSE2 path where the compiler targets SSE2, else the plain one.
template <PlaceMode MODE>
void spreadChosen(const uint8_t* from, int32_t count, uint8_t* to, int32_t stride) {
#if defined(__SSE2__)
    spreadWide<MODE>(from, count, to, stride);
#else
    spreadPlain<MODE>(from, count, to, stride);
#endif
}

}  // namespace

void spreadChannelRowPlain(const uint8_t* from, int32_t count, uint8_t* to, int32_t stride) {
    spreadPlain<KEEP_BETWEEN>(from, count, to, stride);
}

void spreadChannelRowClearingPlain(const uint8_t* from, int32_t count, uint8_t* to, int32_t stride) {
    spreadPlain<CLEAR_BETWEEN>(from, count, to, stride);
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
    spreadChosen<KEEP_BETWEEN>(from, count, to, stride);
}

void spreadChannelRowClearing(const uint8_t* from, int32_t count, uint8_t* to, int32_t stride) {
    spreadChosen<CLEAR_BETWEEN>(from, count, to, stride);
}
