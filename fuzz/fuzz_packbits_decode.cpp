// packBitsDecodeRow on an arbitrary packed row, stride and target, with the
// source and the destination in blocks of exactly their size: the source
// holds the packed row only, the destination ends at the row's last byte,
// (target - 1) x stride. Bytes between the strided positions must stay as
// they were, and a good row must hold what an independent decoder makes.
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_inputs.h"
#include "fuzz_kernel.h"
#include "reader/packbits_decode.h"

namespace {

constexpr uint8_t kUntouched = 0xE7;

// Decodes complete packets until target is reached; a packet cut short by
// the end of the source ends the row.
FUZZ_UNINSTRUMENTED std::vector<uint8_t> referenceDecode(const uint8_t* src, size_t n, int32_t target) {
    std::vector<uint8_t> out;
    size_t i = 0;
    while (out.size() < static_cast<size_t>(target) && i < n) {
        const uint8_t h = src[i];
        if (h < 128) {
            const size_t count = h + 1u;
            if (i + 1 + count > n) break;
            out.insert(out.end(), src + i + 1, src + i + 1 + count);
            i += 1 + count;
        } else {
            if (i + 2 > n) break;
            out.insert(out.end(), 257u - h, src[i + 1]);
            i += 2;
        }
    }
    return out;
}

FUZZ_UNINSTRUMENTED void checkRow(const uint8_t* source, size_t sourceLength, const uint8_t* destination,
                                  size_t span, const fuzzinput::DecodeParams& p, int32_t produced) {
    const std::vector<uint8_t> expected = referenceDecode(source, sourceLength, p.target);
    const bool good = expected.size() == static_cast<size_t>(p.target);
    if (produced < 0) fuzzkernel::fail("packBitsDecodeRow: negative count");
    if ((produced == p.target) != good) fuzzkernel::fail("packBitsDecodeRow: good and bad rows confused");
    // What the destination must hold: untouched between the strided bytes;
    // at them, for a good row, the decoded bytes.
    std::vector<uint8_t> want(span, kUntouched);
    for (int32_t i = 0; i < p.target; ++i) {
        const size_t at = static_cast<size_t>(i) * p.stride;
        want[at] = good ? expected[i] : destination[at];
    }
    if (span > 0 && std::memcmp(want.data(), destination, span) != 0) {
        fuzzkernel::fail(good ? "packBitsDecodeRow: a good row differs from its packets, or bytes between changed"
                              : "packBitsDecodeRow wrote between its strided bytes");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < fuzzinput::kDecodePrefix) return 0;
    const fuzzinput::DecodeParams p = fuzzinput::parseDecode(data);
    const size_t sourceLength = size - fuzzinput::kDecodePrefix;

    std::unique_ptr<uint8_t[]> source(new uint8_t[sourceLength]);
    if (sourceLength > 0) std::memcpy(source.get(), data + fuzzinput::kDecodePrefix, sourceLength);
    const size_t span = p.target > 0 ? static_cast<size_t>(p.target - 1) * p.stride + 1 : 0;
    std::unique_ptr<uint8_t[]> destination(new uint8_t[span]);
    std::memset(destination.get(), kUntouched, span);

    const int32_t produced =
        packBitsDecodeRow(source.get(), static_cast<int32_t>(sourceLength), destination.get(), p.stride, p.target);

    checkRow(source.get(), sourceLength, destination.get(), span, p, produced);
    return 0;
}
