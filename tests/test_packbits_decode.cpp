// PackBits row decoder: packets, strides, the exact-length rule, and the
// bounds on what it reads and writes, for each of its paths, each in its
// plain form, in the clearing form for a row's first channel and in the OR
// form for the later ones. Source and
// destination sit at the end of readable memory, so that a read or write
// one byte past either faults in every build.
#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>

#include "guarded_memory.h"
#include "psd_builder.h"
#include "reader/packbits_decode.h"
#include "tests/reference/packbits_paths.h"
#include "tests/reference/packbits_reference.h"

namespace {

using reference::DECODE_PATHS;
using reference::DecodePath;
using reference::Placing;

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

// The bytes 0, 1, ..., n - 1 from place `first` on.
std::vector<Placed> counting(size_t n, int32_t stride, size_t first = 0) {
    std::vector<Placed> out;
    for (size_t i = 0; i < n; ++i) out.push_back({(first + i) * stride, static_cast<uint8_t>(i)});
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
    // The literal's last byte would be the first byte past the packed row.
    {"LiteralShortByOne", {0x02, 0x0A, 0x0B}, 1, 3, 0, {}},
    {"LiteralShortByOneStrided", {0x02, 0x0A, 0x0B}, 3, 3, 0, {}},
    {"LiteralShortByOneAfterARun", {0xFE, 0x01, 0x02, 0x0A, 0x0B}, 2, 6, 3, run(3, 0x01, 2)},
    {"LongLiteralShortByOne", concat({{0x7F}, countingBytes(127)}), 1, 128, 0, {}},
    // Long enough for the wide path's unchecked packets before the last one.
    {"LongRowEndsInALiteralShortByOne",
     concat({{0x7E}, countingBytes(127), {0x7E}, countingBytes(127), {0x02, 0x0A, 0x0B}}), 3, 257, 254,
     join(counting(127, 3), counting(127, 3, 127))},
    {"LongRowEndsInARunWithoutItsValue", concat({{0x7E}, countingBytes(127), {0x7E}, countingBytes(127), {0xFE}}),
     2, 257, 254, join(counting(127, 2), counting(127, 2, 127))},
    {"RunWithoutItsValue", {0x00, 0x0A, 0xFE}, 3, 4, 1, {{0, 0x0A}}},
    {"EmptySource", {}, 1, 1, 0, {}},
    {"MixedPacketsStrideThree", {0xFD, 0x11, 0x00, 0x22, 0xFF, 0x33}, 3, 7, 7,
     join(join(run(4, 0x11, 3), {{12, 0x22}}), run(2, 0x33, 3, 5))},
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

// A path's decoder in one of its two forms.
struct Decoder {
    DecodePath path;
    Placing placing;

    bool clearing() const { return placing == Placing::Clear; }
    int32_t operator()(const uint8_t* source, int32_t n, uint8_t* destination, int32_t stride, int32_t target) const {
        return reference::decoderOf(path, placing)(source, n, destination, stride, target);
    }
    // What the form leaves at a place that held `before`.
    uint8_t placed(uint8_t before, uint8_t value) const {
        return placing == Placing::Or ? static_cast<uint8_t>(before | value) : value;
    }
};

std::vector<Decoder> allDecoders() {
    std::vector<Decoder> out;
    for (const DecodePath& path : DECODE_PATHS) {
        for (Placing placing : reference::PLACINGS) out.push_back({path, placing});
    }
    return out;
}

std::string decoderName(const Decoder& d) {
    return std::string(d.path.name) + (d.placing == Placing::Clear ? "Clearing" : d.placing == Placing::Or ? "Or" : "");
}
void PrintTo(const Decoder& d, std::ostream* os) { *os << decoderName(d); }

class PackBitsDecode : public testing::TestWithParam<std::tuple<DecodeCase, Decoder>> {};

// Decodes from a source that ends at the guard page into a destination that
// ends right after the last byte the row may use, so that any access beyond
// either faults; every byte not written stays sentinel. The clearing form
// also writes 0 to the stride - 1 bytes after each byte it writes, except
// after the row's last place; the OR form ORs each byte into the sentinel.
TEST_P(PackBitsDecode, ResultAndBytesWritten) {
    const DecodeCase& c = std::get<0>(GetParam());
    const Decoder& decode = std::get<1>(GetParam());
    const size_t span = c.target > 0 ? static_cast<size_t>(c.target - 1) * c.stride + 1 : 0;
    GuardedBlock destination(span, SENTINEL);
    const GuardedBlock source(c.source);

    EXPECT_EQ(decode(source.data(), static_cast<int32_t>(source.size()), destination.data(), c.stride, c.target),
              c.expected);

    Bytes expected(span, SENTINEL);
    for (const Placed& p : c.written) {
        ASSERT_LT(p.at, span);
        expected[p.at] = decode.placed(SENTINEL, p.value);
        if (!decode.clearing() || p.at + 1 == span) continue;
        for (int32_t b = 1; b < c.stride; ++b) expected[p.at + b] = 0;
    }
    EXPECT_EQ(destination.bytes(), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, PackBitsDecode, testing::Combine(testing::ValuesIn(DECODE_CASES),
                                                                 testing::ValuesIn(allDecoders())),
                         [](const testing::TestParamInfo<std::tuple<DecodeCase, Decoder>>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    decoderName(std::get<1>(info.param));
                         });

class PackBitsDecodeEdges : public testing::TestWithParam<Decoder> {};

// Target 0 is a good row that reads no source byte and writes nothing.
TEST_P(PackBitsDecodeEdges, TargetZeroReadsNothing) {
    uint8_t destination[2] = {SENTINEL, SENTINEL};
    EXPECT_EQ(GetParam()(nullptr, 5, destination, 1, 0), 0);
    EXPECT_EQ(GetParam()(nullptr, 5, destination, 2, 0), 0);
    EXPECT_EQ(destination[0], SENTINEL);
    EXPECT_EQ(destination[1], SENTINEL);
}

// Rows packed by an independent encoder decode back exactly at strides 1
// to 5, also rows far longer than the decoder's chunk, and the bytes between
// a channel's places stay as they were (the clearing form: become 0). The
// destination ends at the row's last place; for the OR form its places
// hold 0.
TEST_P(PackBitsDecodeEdges, ReferenceRowsDecodeBack) {
    const size_t lengths[] = {1, 2, 3, 15, 16, 17, 33, 127, 128, 129, 300, 1000, 1024, 1025, 5000, 9000};
    for (size_t length : lengths) {
        for (uint32_t seed = 1; seed <= 3; ++seed) {
            Bytes row = noiseBytes(length, seed);
            // Runs of every length in the second half.
            for (size_t i = length / 2, k = 1; i < length; ++k)
                for (size_t j = 0; j < k && i < length; ++j, ++i) row[i] = static_cast<uint8_t>(k);
            const GuardedBlock packed(packRowReference(row.data(), row.size()));
            for (int32_t stride = 1; stride <= 5; ++stride) {
                SCOPED_TRACE(testing::Message() << "length " << length << " seed " << seed << " stride " << stride);
                GuardedBlock out((length - 1) * stride + 1, SENTINEL);
                if (GetParam().placing == Placing::Or) {
                    for (size_t i = 0; i < out.size(); i += stride) out.data()[i] = 0;
                }
                EXPECT_EQ(GetParam()(packed.data(), static_cast<int32_t>(packed.size()), out.data(), stride,
                                     static_cast<int32_t>(length)),
                          static_cast<int32_t>(length));
                const uint8_t between = GetParam().clearing() ? 0 : SENTINEL;
                for (size_t i = 0; i < out.size(); ++i) {
                    const uint8_t want = i % stride == 0 ? row[i / stride] : between;
                    if (out.data()[i] != want) {
                        ADD_FAILURE() << "byte " << i;
                        break;
                    }
                }
            }
        }
    }
}

// Rows that differ from their target by one byte either way are bad.
TEST_P(PackBitsDecodeEdges, OffByOneRowsAreBad) {
    const Bytes row = noiseBytes(50, 9);
    const GuardedBlock packed(packRowReference(row.data(), row.size()));
    const int32_t n = static_cast<int32_t>(packed.size());
    GuardedBlock out(50, SENTINEL);
    EXPECT_EQ(GetParam()(packed.data(), n, out.data(), 1, 49), 50);
    EXPECT_EQ(out.data()[49], SENTINEL);
    for (int32_t i = 0; i < 49; ++i) ASSERT_EQ(out.data()[i], GetParam().placed(SENTINEL, row[i])) << i;
    EXPECT_EQ(GetParam()(packed.data(), n, out.data(), 1, 51), 50);
}

// Arbitrary packet streams, good and bad rows alike, cut at every kind of
// place, against the reference decoder: the same result and the same bytes
// in the whole destination, at strides 1 to 5. Streams of long packets,
// of short ones and of a mix, with targets around the length the packets
// stand for.
TEST_P(PackBitsDecodeEdges, ArbitraryStreamsMatchTheReference) {
    std::mt19937 random(20261223u);
    for (int round = 0; round < 3000; ++round) {
        const int shape = round % 3;
        Bytes source;
        int64_t standsFor = 0;
        const size_t packets = 1 + random() % (round % 7 == 0 ? 60 : 12);
        for (size_t k = 0; k < packets; ++k) {
            const uint8_t header = shape == 0   ? static_cast<uint8_t>(random())
                                   : shape == 1 ? static_cast<uint8_t>(random() % 2 ? random() % 20 : 256 - random() % 20)
                                                : static_cast<uint8_t>(random() % 2 ? 127 - random() % 3 : 128 + random() % 3);
            source.push_back(header);
            const size_t count = header < 128 ? header + 1u : 1u;
            for (size_t b = 0; b < count; ++b) source.push_back(static_cast<uint8_t>(random()));
            standsFor += header < 128 ? header + 1 : 257 - header;
        }
        if (random() % 4 == 0) source.resize(random() % (source.size() + 1));  // cut anywhere
        const int32_t target = static_cast<int32_t>(random() % 3 == 0 ? random() % (standsFor + 2)
                                                                      : standsFor - 1 + random() % 3);
        const int32_t stride = 1 + static_cast<int32_t>(random() % 5);
        const size_t span = target > 0 ? static_cast<size_t>(target - 1) * stride + 1 : 0;

        const GuardedBlock packed(source);
        GuardedBlock out(span, SENTINEL);
        Bytes expected(span, SENTINEL);
        const int32_t n = static_cast<int32_t>(packed.size());
        const int32_t want =
            reference::packBitsDecode(packed.data(), n, expected.data(), stride, target, GetParam().placing);
        const int32_t got = GetParam()(packed.data(), n, out.data(), stride, target);
        if (got != want || out.bytes() != expected) {
            ADD_FAILURE() << "round " << round << ": " << source.size() << " source bytes, target " << target
                          << ", stride " << stride << ": result " << got << ", reference " << want;
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, PackBitsDecodeEdges, testing::ValuesIn(allDecoders()),
                         [](const testing::TestParamInfo<Decoder>& info) { return decoderName(info.param); });

}  // namespace
