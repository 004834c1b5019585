// PackBits row encoder for run-length PSD image data.
#pragma once

#include <stdint.h>

// The longest output of packBitsEncodeRow for a row of rowBytes bytes:
// rowBytes + ceil(rowBytes / 127).
constexpr int64_t packBitsWorstCase(int64_t rowBytes) {
    return rowBytes <= 0 ? 0 : rowBytes + (rowBytes + 126) / 127;
}

// Compresses one channel row into PackBits packets, greedily in one pass:
// runs of 3 to 127 equal bytes, literals of up to 127 bytes; never the
// headers 0x7F, 0x80, 0x81 or 0xFF. Two equal bytes are not a run; a run
// longer than 127 continues in further packets. The row is only read.
//
// out must hold packBitsWorstCase(rowBytes) bytes, which must not exceed
// INT32_MAX. Returns the exact number of bytes written, in 32 bits (0 for
// rowBytes of 0 or less): a caller storing it in a 16-bit byte count checks
// it against PSD_MAX_BYTE_COUNT itself.
int32_t packBitsEncodeRow(const uint8_t* row, int32_t rowBytes, uint8_t* out);

// The two ways of doing it, with the same packets: byte by byte, and (where
// the compiler targets SSE2) comparing 16 bytes at a time to find where runs
// start and end. packBitsEncodeRow is the SSE2 one where it exists. Neither
// reads outside row[0 .. rowBytes - 1] or writes past the returned length.
int32_t packBitsEncodeRowPlain(const uint8_t* row, int32_t rowBytes, uint8_t* out);
#if defined(__SSE2__)
int32_t packBitsEncodeRowSse2(const uint8_t* row, int32_t rowBytes, uint8_t* out);
#endif
