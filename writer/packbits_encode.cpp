// packBitsEncodeRow: greedy single-pass PackBits encoder for one channel row.
//
// At each input position the encoder counts how many following bytes repeat
// the current one (at most 126). Three or more equal bytes go out as a run;
// everything else collects in a literal buffer of at most 127 bytes, which is
// flushed behind its header when a run starts, when it is full, or at the end
// of the row. So no header needs patching afterwards and no packet crosses
// into the next row.
#include "packbits_encode.h"

namespace {

constexpr int32_t MAX_RUN_FOLLOWERS = 126;  // a run of 127
constexpr int32_t MAX_LITERAL = 127;

// Emits the pending literal packet, header then bytes; returns the new
// output length.
inline int32_t emitLiteral(uint8_t* out, int32_t length, const uint8_t* literal, int32_t count) {
    out[length++] = static_cast<uint8_t>(count - 1);
    for (int32_t i = 0; i < count; ++i) out[length++] = literal[i];
    return length;
}

}  // namespace

int32_t packBitsEncodeRow(const uint8_t* row, int32_t rowBytes, uint8_t* out) {
    uint8_t literal[MAX_LITERAL + 1];
    int32_t literalCount = 0;
    int32_t length = 0;
    int32_t j = 0;

    while (j < rowBytes) {
        int32_t k = 0;
        while (j + k < rowBytes - 1 && k < MAX_RUN_FOLLOWERS && row[j + k + 1] == row[j + k]) ++k;

        if (k >= 2 || literalCount == MAX_LITERAL) {
            if (literalCount > 0) {
                length = emitLiteral(out, length, literal, literalCount);
                literalCount = 0;
            }
            if (k >= 2) {
                out[length++] = static_cast<uint8_t>(-k);
                out[length++] = row[j];
                j += k + 1;
                continue;
            }
        }
        literal[literalCount++] = row[j++];
    }

    if (literalCount > 0) length = emitLiteral(out, length, literal, literalCount);
    return length;
}
