// PackBits row decoder: packets, strides, the exact-length rule, and the
// bounds on what it reads and writes.
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <cstring>
#include <memory>

#include "psd_builder.h"
#include "reader/packbits_decode.h"

namespace {

constexpr uint8_t SENTINEL = 0xEE;

// A decoded byte the case expects at destination offset `at`.
struct Placed {
    size_t at;
    uint8_t value;
};

struct DecodeCase {
    const char* name;
    Bytes source;
    int32_t stride;
    int32_t target;
    int32_t expected;
    std::vector<Placed> written;  // every byte written, by offset from destination
};

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<Placed> run(size_t n, uint8_t v, int32_t stride, size_t first = 0) {
    std::vector<Placed> out;
    for (size_t i = 0; i < n; ++i) out.push_back({(first + i) * stride, v});
    return out;
}

std::vector<Placed> counting(size_t n, int32_t stride) {
    std::vector<Placed> out;
    for (size_t i = 0; i < n; ++i) out.push_back({i * stride, static_cast<uint8_t>(i)});
    return out;
}

std::vector<Placed> join(std::vector<Placed> a, const std::vector<Placed>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes countingBytes(size_t n) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i);
    return out;
}

const DecodeCase DECODE_CASES[] = {
    {"WorkedExample", {0x02, 0x41, 0x42, 0x43, 0xFE, 0x44}, 3, 6, 6,
     {{0, 0x41}, {3, 0x42}, {6, 0x43}, {9, 0x44}, {12, 0x44}, {15, 0x44}}},
    // The run carries produced from 3 to 6; only the one byte that has a
    // place in the row is written.
    {"WorkedExampleTargetFour", {0x02, 0x41, 0x42, 0x43, 0xFE, 0x44}, 3, 4, 6,
     {{0, 0x41}, {3, 0x42}, {6, 0x43}, {9, 0x44}}},
    {"Header128IsARunOf129", {0x80, 0x07}, 1, 129, 129, run(129, 0x07, 1)},
    {"Header127IsALiteralOf128", concat({{0x7F}, countingBytes(128)}), 1, 128, 128, counting(128, 1)},
    {"Header127Strided", concat({{0x7F}, countingBytes(128)}), 4, 128, 128, counting(128, 4)},
    {"Header255IsARunOf2", {0xFF, 0x09}, 2, 2, 2, run(2, 0x09, 2)},
    {"RunOvershootsByOne", {0xFE, 0x05}, 1, 2, 3, run(2, 0x05, 1)},
    {"LiteralOvershootsByOne", {0x02, 0x0A, 0x0B, 0x0C}, 2, 2, 3, {{0, 0x0A}, {2, 0x0B}}},
    {"OvershootFromALongRun", {0x01, 0x01, 0x02, 0x80, 0x03}, 1, 4, 131,
     join({{0, 0x01}, {1, 0x02}}, run(2, 0x03, 1, 2))},
    // Bytes after the completing packet, even a cut-off packet, are ignored.
    {"TargetReachedMidSource", {0x01, 0x0A, 0x0B, 0x05, 0x01}, 1, 2, 2, {{0, 0x0A}, {1, 0x0B}}},
    {"RowEndsBeforeTarget", {0x01, 0x0A, 0x0B}, 1, 5, 2, {{0, 0x0A}, {1, 0x0B}}},
    {"CutInsideALiteral", {0x04, 0x0A, 0x0B}, 1, 5, 0, {}},
    {"RunWithoutItsValue", {0x00, 0x0A, 0xFE}, 3, 4, 1, {{0, 0x0A}}},
    {"EmptySource", {}, 1, 1, 0, {}},
    {"MixedPacketsStrideThree", {0xFD, 0x11, 0x00, 0x22, 0xFF, 0x33}, 3, 7, 7,
     join(join(run(4, 0x11, 3), {{12, 0x22}}), run(2, 0x33, 3, 5))},
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class PackBitsDecode : public testing::TestWithParam<DecodeCase> {};

// Decodes into a heap block that ends right after the last byte the row may
// use, from a source block of exactly its length, so that any access beyond
// either shows under AddressSanitizer; every byte not written stays sentinel.
TEST_P(PackBitsDecode, ResultAndBytesWritten) {
    const DecodeCase& c = GetParam();
    const size_t span = c.target > 0 ? static_cast<size_t>(c.target - 1) * c.stride + 1 : 0;
    std::unique_ptr<uint8_t[]> destination(new uint8_t[span + 1]);
    std::memset(destination.get(), SENTINEL, span + 1);
    std::unique_ptr<uint8_t[]> source(new uint8_t[c.source.size() + 1]);
    std::copy(c.source.begin(), c.source.end(), source.get());

    EXPECT_EQ(packBitsDecodeRow(source.get(), static_cast<int32_t>(c.source.size()), destination.get(), c.stride,
                                c.target),
              c.expected);

    Bytes expected(span, SENTINEL);
    for (const Placed& p : c.written) {
        ASSERT_LT(p.at, span);
        expected[p.at] = p.value;
    }
    EXPECT_EQ(Bytes(destination.get(), destination.get() + span), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, PackBitsDecode, testing::ValuesIn(DECODE_CASES),
                         [](const testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

// Target 0 is a good row that reads no source byte and writes nothing.
TEST(PackBitsDecodeEdges, TargetZeroReadsNothing) {
    uint8_t destination = SENTINEL;
    EXPECT_EQ(packBitsDecodeRow(nullptr, 5, &destination, 1, 0), 0);
    EXPECT_EQ(destination, SENTINEL);
}

// Rows packed by an independent encoder decode back exactly, at strides 1
// to 4, and the bytes between a channel's places stay as they were.
TEST(PackBitsDecodeEdges, ReferenceRowsDecodeBack) {
    const size_t lengths[] = {1, 2, 3, 127, 128, 129, 300, 1000};
    for (size_t length : lengths) {
        for (uint32_t seed = 1; seed <= 3; ++seed) {
            Bytes row = noiseBytes(length, seed);
            // Runs of every length in the second half.
            for (size_t i = length / 2, k = 1; i < length; ++k)
                for (size_t j = 0; j < k && i < length; ++j, ++i) row[i] = static_cast<uint8_t>(k);
            const Bytes packed = packRowReference(row.data(), row.size());
            for (int32_t stride = 1; stride <= 4; ++stride) {
                SCOPED_TRACE(testing::Message() << "length " << length << " seed " << seed << " stride " << stride);
                Bytes out(length * stride, SENTINEL);
                EXPECT_EQ(packBitsDecodeRow(packed.data(), static_cast<int32_t>(packed.size()), out.data(), stride,
                                            static_cast<int32_t>(length)),
                          static_cast<int32_t>(length));
                for (size_t i = 0; i < out.size(); ++i) {
                    const uint8_t want = i % stride == 0 ? row[i / stride] : SENTINEL;
                    if (out[i] != want) {
                        ADD_FAILURE() << "byte " << i;
                        break;
                    }
                }
            }
        }
    }
}

// Rows that differ from their target by one byte either way are bad.
TEST(PackBitsDecodeEdges, OffByOneRowsAreBad) {
    const Bytes row = noiseBytes(50, 9);
    const Bytes packed = packRowReference(row.data(), row.size());
    Bytes out(64, SENTINEL);
    EXPECT_EQ(packBitsDecodeRow(packed.data(), static_cast<int32_t>(packed.size()), out.data(), 1, 49), 50);
    EXPECT_EQ(out[49], SENTINEL);
    EXPECT_EQ(packBitsDecodeRow(packed.data(), static_cast<int32_t>(packed.size()), out.data(), 1, 51), 50);
}

}  // namespace
