// Every path of the module's PackBits codec by name, so that the tests, the
// differential fuzz target and the benchmark run each of them: the plain
// one, the SSE2 one where the compiler targets SSE2, and the one the module
// itself calls.
#pragma once

#include <stdint.h>

#include <ostream>

#include "reader/packbits_decode.h"
#include "tests/reference/packbits_reference.h"
#include "writer/packbits_encode.h"

namespace reference {

using DecodeRow = int32_t (*)(const uint8_t* source, int32_t sourceLength, uint8_t* destination, int32_t stride,
                               int32_t target);

// A path's decoder, its form for a row's first channel, which writes 0
// between the places, and its form for the later channels, which ORs into
// the places (null for a codec that has none).
struct DecodePath {
    const char* name;
    DecodeRow decode;
    DecodeRow decodeClearing;
    DecodeRow decodeOr;
};

struct EncodePath {
    const char* name;
    int32_t (*encode)(const uint8_t* row, int32_t rowBytes, uint8_t* out);
};

inline constexpr DecodePath DECODE_PATHS[] = {
    {"Plain", packBitsDecodeRowPlain, packBitsDecodeRowClearingPlain, packBitsDecodeRowOrPlain},
#if defined(__SSE2__)
    {"Sse2", packBitsDecodeRowSse2, packBitsDecodeRowClearingSse2, packBitsDecodeRowOrSse2},
#endif
    {"Chosen", packBitsDecodeRow, packBitsDecodeRowClearing, packBitsDecodeRowOr},
};

inline constexpr EncodePath ENCODE_PATHS[] = {
    {"Plain", packBitsEncodeRowPlain},
#if defined(__SSE2__)
    {"Sse2", packBitsEncodeRowSse2},
#endif
    {"Chosen", packBitsEncodeRow},
};

// A path's decoder in the given form (null where the path has none).
inline DecodeRow decoderOf(const DecodePath& p, Placing placing) {
    return placing == Placing::Clear ? p.decodeClearing : placing == Placing::Or ? p.decodeOr : p.decode;
}

inline constexpr Placing PLACINGS[] = {Placing::Keep, Placing::Clear, Placing::Or};

// How GoogleTest shows a path among a test's parameters.
inline void PrintTo(const DecodePath& p, std::ostream* os) { *os << p.name; }
inline void PrintTo(const EncodePath& p, std::ostream* os) { *os << p.name; }

}  // namespace reference
