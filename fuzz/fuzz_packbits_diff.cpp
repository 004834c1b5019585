// Every path of the PackBits codec against the plain codec kept in the
// tests, byte for byte. The input is laid out as for fuzz_packbits_decode
// (stride and target, then the bytes): the bytes are decoded as a packed
// row, by each path's decoder, by its clearing form for a row's first
// channel and by its OR form for the later ones, and the result and the whole destination must match the plain
// decoder's; then they are encoded as a row, and the packets must match the
// plain encoder's, with nothing written past them.
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_inputs.h"
#include "fuzz_kernel.h"
#include "tests/reference/packbits_paths.h"
#include "tests/reference/packbits_reference.h"
#include "tests/reference/spread_paths.h"
#include "writer/packbits_encode.h"

namespace {

constexpr uint8_t kUntouched = 0xE7;

using reference::DECODE_PATHS;
using reference::DecodePath;
using reference::ENCODE_PATHS;
using reference::EncodePath;

// Source and destination are blocks of exactly their size, the destination
// ending at the row's last place, so that an access past either shows under
// AddressSanitizer.
FUZZ_UNINSTRUMENTED void compareDecoders(const uint8_t* packed, size_t n, const fuzzinput::DecodeParams& p) {
    std::unique_ptr<uint8_t[]> source(new uint8_t[n]);
    if (n > 0) std::memcpy(source.get(), packed, n);
    const size_t span = p.target > 0 ? static_cast<size_t>(p.target - 1) * p.stride + 1 : 0;

    for (reference::Placing placing : reference::PLACINGS) {
        std::vector<uint8_t> expected(span, kUntouched);
        const int32_t want = reference::packBitsDecode(source.get(), static_cast<int32_t>(n), expected.data(),
                                                       p.stride, p.target, placing);

        for (const DecodePath& path : DECODE_PATHS) {
            const reference::DecodeRow decode = reference::decoderOf(path, placing);
            std::unique_ptr<uint8_t[]> destination(new uint8_t[span]);
            if (span > 0) std::memset(destination.get(), kUntouched, span);
            const int32_t got = decode(source.get(), static_cast<int32_t>(n), destination.get(), p.stride, p.target);
            if (got != want) fuzzkernel::fail(path.name);
            if (span > 0 && std::memcmp(destination.get(), expected.data(), span) != 0) fuzzkernel::fail(path.name);
        }
    }
}

FUZZ_UNINSTRUMENTED void compareEncoders(const uint8_t* bytes, size_t size) {
    const int32_t rowBytes = static_cast<int32_t>(size);
    std::unique_ptr<uint8_t[]> row(new uint8_t[size]);
    if (size > 0) std::memcpy(row.get(), bytes, size);
    const std::vector<uint8_t> expected = reference::packBitsEncode(row.get(), rowBytes);

    const size_t worst = static_cast<size_t>(packBitsWorstCase(rowBytes));
    for (const EncodePath& path : ENCODE_PATHS) {
        std::unique_ptr<uint8_t[]> out(new uint8_t[worst]);
        if (worst > 0) std::memset(out.get(), kUntouched, worst);
        const int32_t n = path.encode(row.get(), rowBytes, out.get());
        if (n < 0 || static_cast<size_t>(n) != expected.size()) fuzzkernel::fail(path.name);
        if (n > 0 && std::memcmp(out.get(), expected.data(), expected.size()) != 0) fuzzkernel::fail(path.name);
        for (size_t i = static_cast<size_t>(n); i < worst; ++i) {
            if (out[i] != kUntouched) fuzzkernel::fail(path.name);
        }
        if (size > 0 && std::memcmp(row.get(), bytes, size) != 0) fuzzkernel::fail(path.name);
    }
}

// The destination ends at the row's last place.
FUZZ_UNINSTRUMENTED void compareSpreads(const uint8_t* bytes, size_t size, int32_t stride) {
    const int32_t count = static_cast<int32_t>(size);
    std::unique_ptr<uint8_t[]> from(new uint8_t[size]);
    if (size > 0) std::memcpy(from.get(), bytes, size);
    const size_t span = size > 0 ? (size - 1) * static_cast<size_t>(stride) + 1 : 0;

    for (bool clearing : {false, true}) {
        std::vector<uint8_t> expected(span, kUntouched);
        reference::spreadRow(from.get(), count, expected.data(), stride, clearing);
        for (const reference::SpreadPath& path : reference::SPREAD_PATHS) {
            std::unique_ptr<uint8_t[]> to(new uint8_t[span]);
            if (span > 0) std::memset(to.get(), kUntouched, span);
            (clearing ? path.spreadClearing : path.spread)(from.get(), count, to.get(), stride);
            if (span > 0 && std::memcmp(to.get(), expected.data(), span) != 0) fuzzkernel::fail(path.name);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < fuzzinput::kDecodePrefix || size > INT32_MAX / 2) return 0;
    const fuzzinput::DecodeParams p = fuzzinput::parseDecode(data);
    const uint8_t* bytes = data + fuzzinput::kDecodePrefix;
    const size_t n = size - fuzzinput::kDecodePrefix;
    compareDecoders(bytes, n, p);
    compareEncoders(bytes, n);
    if (n * static_cast<size_t>(p.stride) <= fuzzinput::kMaxDecodeSpan) compareSpreads(bytes, n, p.stride);
    return 0;
}
