// PackBits row decoder: one packed channel row straight into its places in
// an interleaved pixel row.
#include "packbits_decode.h"

#include <stddef.h>
#include <string.h>

int32_t packBitsDecodeRow(const uint8_t* source, int32_t sourceLength, uint8_t* destination,
                          int32_t stride, int32_t target) {
    const ptrdiff_t step = stride;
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
            if (step == 1) {
                memcpy(destination + at, from, static_cast<size_t>(write));
                at += write;
            } else {
                for (int32_t k = 0; k < write; ++k, at += step) destination[at] = from[k];
            }
        } else {
            // Run: the next byte 257 - header times (128 is a run of 129).
            count = 257 - header;
            if (in >= sourceLength) return produced;  // the value byte is missing
            const uint8_t value = source[in++];
            const int32_t write = count < remaining ? count : remaining;
            if (step == 1) {
                memset(destination + at, value, static_cast<size_t>(write));
                at += write;
            } else {
                for (int32_t k = 0; k < write; ++k, at += step) destination[at] = value;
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
