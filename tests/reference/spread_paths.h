// Every path of the module's channel-row spread by name, so that the tests
// and the differential fuzz target run each of them, beside a reference
// spread written straight from the rule, one byte at a time.
#pragma once

#include <stdint.h>

#include <ostream>

#include "reader/row_spread.h"

namespace reference {

using SpreadRow = void (*)(const uint8_t* from, int32_t count, uint8_t* to, int32_t stride);

// A path's spread, and its clearing form for a row's first channel.
struct SpreadPath {
    const char* name;
    SpreadRow spread;
    SpreadRow spreadClearing;
};

inline constexpr SpreadPath SPREAD_PATHS[] = {
    {"Plain", spreadChannelRowPlain, spreadChannelRowClearingPlain},
#if defined(__SSE2__)
    {"Sse2", spreadChannelRowSse2, spreadChannelRowClearingSse2},
#endif
    {"Chosen", spreadChannelRow, spreadChannelRowClearing},
};

// Byte i to to[i * stride]; with clearBetween, the stride - 1 bytes after
// every place but the last become 0.
inline void spreadRow(const uint8_t* from, int32_t count, uint8_t* to, int32_t stride, bool clearBetween) {
    for (int64_t i = 0; i < count; ++i) {
        to[i * stride] = from[i];
        if (clearBetween && i + 1 < count) {
            for (int64_t b = 1; b < stride; ++b) to[i * stride + b] = 0;
        }
    }
}

inline void PrintTo(const SpreadPath& p, std::ostream* os) { *os << p.name; }

}  // namespace reference
