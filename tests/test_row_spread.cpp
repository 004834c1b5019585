// The raw rows' spread of a channel row into an interleaved row, each path in
// both forms, against the reference spread: every stride from 1 to 7, row
// lengths around the 16-byte blocks, source and destination ending where
// readable memory ends, so that a read or write one byte past either faults.
#include <gtest/gtest.h>

#include <string>

#include "guarded_memory.h"
#include "psd_builder.h"
#include "tests/reference/spread_paths.h"

namespace {

using reference::SPREAD_PATHS;
using reference::SpreadPath;

constexpr uint8_t SENTINEL = 0xC3;
// Bytes kept in front of the row in the destination block, which no path
// may write.
constexpr size_t LEAD = 64;

const int32_t COUNTS[] = {0,  1,  2,  3,  15, 16, 17, 18,  31,  32,   33,   34,   47,
                          48, 49, 50, 63, 64, 65, 66, 255, 256, 257, 258, 4000, 4001};

class RowSpread : public testing::TestWithParam<SpreadPath> {};

TEST_P(RowSpread, MatchesTheReferenceWithinTheRow) {
    for (const bool clearing : {false, true}) {
        const reference::SpreadRow spread = clearing ? GetParam().spreadClearing : GetParam().spread;
        for (int32_t stride = 1; stride <= 7; ++stride) {
            for (const int32_t count : COUNTS) {
                SCOPED_TRACE(testing::Message() << (clearing ? "clearing" : "keeping") << " stride " << stride
                                                << " count " << count);
                const GuardedBlock from(noiseBytes(static_cast<size_t>(count), static_cast<uint32_t>(count + stride)));
                const size_t span = count > 0 ? static_cast<size_t>(count - 1) * stride + 1 : 0;
                GuardedBlock to(LEAD + span, SENTINEL);
                spread(from.data(), count, to.data() + LEAD, stride);

                Bytes expected(LEAD + span, SENTINEL);
                reference::spreadRow(from.data(), count, expected.data() + LEAD, stride, clearing);
                EXPECT_EQ(to.bytes(), expected);
            }
        }
    }
}

// The loader's order: channel 0 in the clearing form into a row that holds
// anything, the others keeping what is between their places. The row is
// the interleaved channels, and a stride wider than the channels leaves 0
// in the bytes no channel writes, up to the last pixel's.
TEST_P(RowSpread, FirstChannelClearsThenTheOthersFill) {
    for (int32_t stride = 1; stride <= 5; ++stride) {
        for (const int32_t channels : {stride, stride > 3 ? 3 : stride}) {
            for (const int32_t count : {1, 17, 48, 49, 1000}) {
                SCOPED_TRACE(testing::Message() << "stride " << stride << " channels " << channels << " count "
                                                << count);
                const size_t rowBytes = static_cast<size_t>(count) * stride;
                GuardedBlock row(rowBytes, SENTINEL);
                Bytes expected(rowBytes, 0);
                for (int32_t c = 0; c < channels; ++c) {
                    const Bytes plane = noiseBytes(static_cast<size_t>(count), static_cast<uint32_t>(c + 1));
                    const GuardedBlock from(plane);
                    (c == 0 ? GetParam().spreadClearing : GetParam().spread)(from.data(), count, row.data() + c,
                                                                             stride);
                    for (int32_t x = 0; x < count; ++x) expected[static_cast<size_t>(x) * stride + c] = plane[x];
                }
                // After the last pixel's channel-0 byte only the channels
                // write.
                for (size_t i = (static_cast<size_t>(count) - 1) * stride + channels; i < rowBytes; ++i) {
                    expected[i] = SENTINEL;
                }
                EXPECT_EQ(row.bytes(), expected);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, RowSpread, testing::ValuesIn(SPREAD_PATHS),
                         [](const testing::TestParamInfo<SpreadPath>& info) { return std::string(info.param.name); });

}  // namespace
