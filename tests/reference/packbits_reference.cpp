/*
 * Decodes and encodes PackBits rows with plain loops. The decoder checks that a whole packet is
 * present before it writes any of it, then places the bytes one by one. The encoder holds single
 * bytes back in a pending literal and sends that before each run, so the packets keep the order of
 * the row.
 */
#include "packbits_reference.h"

namespace reference {

int32_t packBitsDecode(const uint8_t* source, int32_t n, uint8_t* destination, int32_t stride, int32_t target,
                       Placing placing) {
    int64_t produced = 0;
    int64_t in = 0;
    while (produced < target) {
        if (in >= n) break;
        const uint8_t header = source[in];
        const bool literal = header < 128;
        // Header 2 stands for 3 literal bytes and header 254 for 3 copies of the next byte. 128
        // gets no special case: it is a run of 129.
        const int64_t count = literal ? header + 1 : 257 - header;
        const int64_t taken = literal ? 1 + count : 2;
        if (n - in < taken) break;
        for (int64_t k = 0; k < count; ++k) {
            if (produced + k >= target) break;
            const uint8_t value = literal ? source[in + 1 + k] : source[in + 1];
            uint8_t& at = destination[(produced + k) * stride];
            at = placing == Placing::Or ? static_cast<uint8_t>(at | value) : value;
            if (placing == Placing::Clear && produced + k < target - 1) {
                for (int64_t b = 1; b < stride; ++b) destination[(produced + k) * stride + b] = 0;
            }
        }
        in += taken;
        produced += count;
    }
    return static_cast<int32_t>(static_cast<uint32_t>(produced));
}

std::vector<uint8_t> packBitsEncode(const uint8_t* row, int32_t rowBytes) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> literal;
    auto sendLiteral = [&] {
        if (literal.empty()) return;
        out.push_back(static_cast<uint8_t>(literal.size() - 1));
        out.insert(out.end(), literal.begin(), literal.end());
        literal.clear();
    };
    int32_t j = 0;
    while (j < rowBytes) {
        // k counts the bytes that repeat row[j], so k = 2 is a run of three. Its header is -k,
        // here 254, which the decoder reads back as 257 - 254 = 3.
        int32_t k = 0;
        while (j + k < rowBytes - 1 && k < 126 && row[j + k + 1] == row[j + k]) ++k;
        if (k >= 2 || literal.size() == 127) sendLiteral();
        if (k >= 2) {
            out.push_back(static_cast<uint8_t>(-k));
            out.push_back(row[j]);
            j += k + 1;
        } else {
            literal.push_back(row[j]);
            j += 1;
        }
    }
    sendLiteral();
    return out;
}

}  // namespace reference
