#include "packbits_decode.h"

int32_t packBitsDecodeRow(const uint8_t*, int32_t, uint8_t*, int32_t, int32_t) { return -1; }
