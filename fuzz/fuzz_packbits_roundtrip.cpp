// packBitsEncodeRow then packBitsDecodeRow on an arbitrary row: the packed
// row stays within the worst case, uses none of the headers the encoder
// never makes, and decodes back to the input, both straight (stride 1) and
// as one channel of a three-channel row (stride 3). Every buffer is a block
// of exactly its size.
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_kernel.h"
#include "reader/packbits_decode.h"
#include "writer/packbits_encode.h"

namespace {

constexpr uint8_t kUntouched = 0xE7;

// Walks the packets: every header is one the encoder makes (0x00..0x7E, or a
// run of 3 or more, 0x82..0xFE) and the last packet ends at the end.
FUZZ_UNINSTRUMENTED void checkPackets(const uint8_t* packed, size_t n) {
    size_t i = 0;
    while (i < n) {
        const uint8_t h = packed[i];
        if (h == 0x7F || h == 0x80 || h == 0x81 || h == 0xFF) fuzzkernel::fail("packBitsEncodeRow: forbidden header");
        i += h < 0x80 ? h + 2u : 2u;
    }
    if (i != n) fuzzkernel::fail("packBitsEncodeRow: last packet cut short");
}

FUZZ_UNINSTRUMENTED void checkInterleaved(const uint8_t* interleaved, size_t span, const uint8_t* row) {
    std::vector<uint8_t> want(span, kUntouched);
    for (size_t k = 0; k < span; k += 3) want[k] = row[k / 3];
    if (span > 0 && std::memcmp(want.data(), interleaved, span) != 0) {
        fuzzkernel::fail("round trip: the interleaved row differs");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > INT32_MAX / 3) return 0;
    const int32_t rowBytes = static_cast<int32_t>(size);
    std::unique_ptr<uint8_t[]> row(new uint8_t[size]);
    if (size > 0) std::memcpy(row.get(), data, size);

    const size_t worst = static_cast<size_t>(packBitsWorstCase(rowBytes));
    std::unique_ptr<uint8_t[]> packed(new uint8_t[worst]);
    const int32_t n = packBitsEncodeRow(row.get(), rowBytes, packed.get());
    if (n < 0 || static_cast<size_t>(n) > worst) fuzzkernel::fail("packBitsEncodeRow: length beyond the worst case");
    if (size > 0 && n == 0) fuzzkernel::fail("packBitsEncodeRow: nothing written for a row");
    if (size > 0 && std::memcmp(row.get(), data, size) != 0) fuzzkernel::fail("packBitsEncodeRow changed its input");
    checkPackets(packed.get(), static_cast<size_t>(n));

    // Exactly the packed bytes, so that the decoder cannot read past them.
    std::unique_ptr<uint8_t[]> source(new uint8_t[n]);
    if (n > 0) std::memcpy(source.get(), packed.get(), static_cast<size_t>(n));

    std::unique_ptr<uint8_t[]> straight(new uint8_t[size]);
    if (packBitsDecodeRow(source.get(), n, straight.get(), 1, rowBytes) != rowBytes ||
        (size > 0 && std::memcmp(straight.get(), data, size) != 0)) {
        fuzzkernel::fail("round trip: the row did not come back");
    }

    // Channel 1 of 3: the destination starts at byte 1 and ends at the row's
    // last byte of that channel.
    const size_t span = size > 0 ? (size - 1) * 3 + 1 : 0;
    std::unique_ptr<uint8_t[]> interleaved(new uint8_t[span]);
    std::memset(interleaved.get(), kUntouched, span);
    if (packBitsDecodeRow(source.get(), n, interleaved.get(), 3, rowBytes) != rowBytes) {
        fuzzkernel::fail("round trip: the interleaved row did not decode");
    }
    checkInterleaved(interleaved.get(), span, data);
    return 0;
}
