// PackBits row encoder for run-length PSD image data.
#pragma once

#include <stdint.h>

// The longest output of packBitsEncodeRow for a row of rowBytes bytes:
// rowBytes + ceil(rowBytes / 127).
constexpr int64_t packBitsWorstCase(int64_t rowBytes) {
    return rowBytes <= 0 ? 0 : rowBytes + (rowBytes + 126) / 127;
}

// Compresses one channel row into PackBits packets: runs of 3 to 127 equal
// bytes, literals of up to 127 bytes; never the headers 0x7F, 0x80, 0x81 or
// 0xFF. out must hold packBitsWorstCase(rowBytes) bytes. Returns the exact
// number of bytes written (0 for rowBytes of 0 or less).
int32_t packBitsEncodeRow(const uint8_t* row, int32_t rowBytes, uint8_t* out);
