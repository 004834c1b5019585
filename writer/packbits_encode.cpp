#include "packbits_encode.h"

int32_t packBitsEncodeRow(const uint8_t*, int32_t, uint8_t*) { return 0; }
