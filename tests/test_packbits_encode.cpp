// packBitsEncodeRow: byte-exact packets for known rows, the greedy rules on
// many generated rows, the same packets as the reference encoder, and every
// output decoded back by packBitsDecodeRow; for each of its paths. The row
// ends where readable memory ends and the output buffer ends at the worst
// case, so that an access past either faults in every build.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "guarded_memory.h"
#include "reader/packbits_decode.h"
#include "reader/psd_layout.h"
#include "tests/reference/packbits_paths.h"
#include "tests/reference/packbits_reference.h"
#include "writer/packbits_encode.h"

namespace {

using Bytes = std::vector<uint8_t>;

using EncodeFunction = int32_t (*)(const uint8_t*, int32_t, uint8_t*);
using reference::ENCODE_PATHS;
using reference::EncodePath;

constexpr uint8_t GUARD = 0xD7;
constexpr size_t GUARD_BYTES = 16;

class PackBitsEncode : public testing::TestWithParam<EncodePath> {};

Bytes hex(const std::string& text) {
    Bytes out;
    std::istringstream in(text);
    std::string item;
    while (in >> item) out.push_back(static_cast<uint8_t>(std::stoul(item, nullptr, 16)));
    return out;
}

Bytes repeat(size_t n, uint8_t v) { return Bytes(n, v); }

Bytes sequence(size_t n, uint8_t first = 0) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(first + i);
    return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string show(const Bytes& b) {
    std::ostringstream out;
    for (size_t i = 0; i < b.size(); ++i) {
        char item[4];
        std::snprintf(item, sizeof item, "%02X", b[i]);
        out << (i ? " " : "") << item;
    }
    return out.str();
}

// Encodes a row that ends at a guard page into a buffer of exactly the worst
// case, also ending at one; the bytes past the returned length must stay
// untouched. The result is trimmed to the returned length.
Bytes encode(EncodeFunction encodeRow, const Bytes& row) {
    const int64_t worst = packBitsWorstCase(static_cast<int64_t>(row.size()));
    const GuardedBlock input(row);
    GuardedBlock out(static_cast<size_t>(worst), GUARD);
    const int32_t n = encodeRow(input.data(), static_cast<int32_t>(row.size()), out.data());
    EXPECT_GE(n, 0);
    EXPECT_LE(n, worst);
    EXPECT_EQ(input.bytes(), row) << "the row changed";
    Bytes packed = out.bytes();
    for (size_t i = static_cast<size_t>(n < 0 ? 0 : n); i < packed.size(); ++i) {
        if (packed[i] != GUARD) {
            ADD_FAILURE() << "written past the returned length at " << i;
            break;
        }
    }
    packed.resize(static_cast<size_t>(n < 0 ? 0 : n));
    return packed;
}

// Decodes a packed row with the module's decoder into a buffer with guard
// bytes behind it.
Bytes decodeBack(const Bytes& packed, size_t rowBytes) {
    Bytes out(rowBytes + GUARD_BYTES, GUARD);
    const int32_t produced = packBitsDecodeRow(packed.data(), static_cast<int32_t>(packed.size()), out.data(), 1,
                                               static_cast<int32_t>(rowBytes));
    EXPECT_EQ(produced, static_cast<int32_t>(rowBytes));
    out.resize(rowBytes);
    return out;
}

struct Packet {
    bool run;
    size_t length;  // bytes it stands for
};

// Splits an encoder's output into packets and checks each against the
// greedy rules on the row it came from. Returns the packets.
std::vector<Packet> checkGreedy(const Bytes& row, const Bytes& packed) {
    std::vector<Packet> packets;
    size_t at = 0;   // in packed
    size_t pos = 0;  // in row
    while (at < packed.size()) {
        const uint8_t h = packed[at++];
        EXPECT_TRUE(h != 0x7F && h != 0x80 && h != 0x81 && h != 0xFF) << "header " << int(h);
        if (h < 0x80) {
            const size_t n = h + 1u;
            if (at + n > packed.size() || pos + n > row.size()) {
                ADD_FAILURE() << "literal packet past the end at " << at;
                break;
            }
            for (size_t i = 0; i < n; ++i) {
                EXPECT_EQ(packed[at + i], row[pos + i]);
                // A literal byte never starts three equal bytes: that is a run.
                const size_t p = pos + i;
                EXPECT_FALSE(p + 2 < row.size() && row[p] == row[p + 1] && row[p + 1] == row[p + 2])
                    << "a run of three was left in a literal at " << p;
            }
            at += n;
            pos += n;
            packets.push_back({false, n});
        } else {
            const size_t n = 257u - h;
            if (at >= packed.size() || pos + n > row.size()) {
                ADD_FAILURE() << "run packet past the end at " << at;
                break;
            }
            EXPECT_GE(n, 3u);
            EXPECT_LE(n, 127u);
            for (size_t i = 0; i < n; ++i) EXPECT_EQ(packed[at], row[pos + i]);
            // A run stops at 127 or where the equal bytes end.
            if (n < 127 && pos + n < row.size()) {
                EXPECT_NE(row[pos + n], packed[at]) << "run cut short at " << pos;
            }
            at += 1;
            pos += n;
            packets.push_back({true, n});
        }
    }
    EXPECT_EQ(pos, row.size());
    // A literal ends before 127 bytes only at a run or at the end of the row.
    for (size_t i = 0; i + 1 < packets.size(); ++i) {
        if (!packets[i].run && !packets[i + 1].run) {
            EXPECT_EQ(packets[i].length, 127u) << "packet " << i;
        }
    }
    return packets;
}

struct EncodeCase {
    const char* name;
    Bytes input;
    Bytes expected;
};

TEST_P(PackBitsEncode, KnownRowsGiveExactPackets) {
    const Bytes distinct127 = sequence(127, 1);
    const std::vector<EncodeCase> cases = {
        {"pair then run", hex("41 41 42 42 42"), hex("01 41 41 FE 42")},
        {"run inside literals", hex("41 42 43 43 43 43 44"), hex("01 41 42 FD 43 00 44")},
        {"run then literal", hex("41 41 41 42"), hex("FE 41 00 42")},
        {"pairs are literals", hex("01 01 02 02 03 03"), hex("05 01 01 02 02 03 03")},
        {"200 equal", repeat(200, 0x07), hex("82 07 B8 07")},
        {"128 equal", repeat(128, 0x05), hex("82 05 00 05")},
        {"130 distinct", sequence(130), hex("7E") + sequence(127) + hex("02 7F 80 81")},
        {"one byte", hex("9C"), hex("00 9C")},
        {"two equal", hex("33 33"), hex("01 33 33")},
        {"three equal", hex("33 33 33"), hex("FE 33")},
        {"127 equal", repeat(127, 0xAB), hex("82 AB")},
        {"129 equal", repeat(129, 0xAB), hex("82 AB 01 AB AB")},
        {"130 equal: remainder run", repeat(130, 0x10), hex("82 10 FE 10")},
        {"254 equal", repeat(254, 0x00), hex("82 00 82 00")},
        {"run at the end", hex("01 02 03 03 03"), hex("01 01 02 FE 03")},
        {"full literal then run", distinct127 + repeat(3, 0xEE), hex("7E") + distinct127 + hex("FE EE")},
        {"full literal then byte", distinct127 + hex("EE"), hex("7E") + distinct127 + hex("00 EE")},
        {"two full literals", sequence(254), hex("7E") + sequence(127) + hex("7E") + sequence(127, 127)},
        {"run then pair", hex("05 05 05 05 06 06"), hex("FD 05 01 06 06")},
        {"pair inside a run's tail", repeat(4, 9) + hex("08 08 08"), hex("FD 09 FE 08")},
    };
    for (const EncodeCase& c : cases) {
        const Bytes out = encode(GetParam().encode, c.input);
        EXPECT_EQ(show(out), show(c.expected)) << c.name;
    }
}

TEST_P(PackBitsEncode, EmptyOrNegativeLengthWritesNothing) {
    const Bytes row = hex("01 02 03");
    for (int32_t length : {0, -1, -127, INT32_MIN}) {
        Bytes out(8, GUARD);
        EXPECT_EQ(GetParam().encode(row.data(), length, out.data()), 0) << length;
        EXPECT_EQ(out, Bytes(8, GUARD)) << length;
    }
}

// Rows without three equal neighbours reach the worst case; the length is
// returned in full where a 16-bit count would wrap.
TEST_P(PackBitsEncode, LongRowsReturnTheirExactLength) {
    struct Long {
        size_t length;
        bool flat;
        int64_t expected;
    };
    const std::vector<Long> rows = {
        {32511, false, PSD_MAX_BYTE_COUNT},       // the widest that fits a signed count
        {32512, false, PSD_MAX_BYTE_COUNT + 1},   // one byte more needs a 257th header
        {40000, false, 40000 + 315},
        {100000, true, 2 * 788},                  // 787 runs of 127 and one of 51
    };
    for (const Long& r : rows) {
        Bytes row(r.length);
        for (size_t i = 0; i < r.length; ++i) row[i] = r.flat ? 0x42 : static_cast<uint8_t>(i % 251);
        const Bytes out = encode(GetParam().encode, row);
        EXPECT_EQ(static_cast<int64_t>(out.size()), r.expected) << r.length;
        if (!r.flat) {
            EXPECT_EQ(static_cast<int64_t>(out.size()), packBitsWorstCase(r.length));
        }
        checkGreedy(row, out);
        EXPECT_EQ(decodeBack(out, row.size()), row) << r.length;
    }
}

// Every row decodes back to itself and follows the greedy rules: random
// bytes, bytes from a tiny alphabet (many pairs and triples), runs of every
// length around the packet limits, alternating and paired bytes, rows with
// no three equal neighbours, one run of three at every place of short rows;
// and each gives the reference encoder's packets.
TEST_P(PackBitsEncode, GeneratedRowsRoundTripThroughTheDecoder) {
    std::mt19937 random(20240611u);
    std::vector<Bytes> rows;
    for (size_t n = 0; n <= 1000; n += (n < 300 ? 1 : 7)) {
        Bytes noise(n), tiny(n);
        for (size_t i = 0; i < n; ++i) {
            noise[i] = static_cast<uint8_t>(random());
            tiny[i] = static_cast<uint8_t>(random() % 2);
        }
        rows.push_back(noise);
        rows.push_back(tiny);
    }
    for (size_t run = 1; run <= 400; ++run) {
        rows.push_back(repeat(run, static_cast<uint8_t>(run)));
        rows.push_back(hex("01 02") + repeat(run, 0x80) + hex("03"));
    }
    for (size_t n : {2u, 3u, 126u, 127u, 128u, 129u, 254u, 255u, 999u}) {
        Bytes alternating(n), pairs(n), spaced(n);
        for (size_t i = 0; i < n; ++i) {
            alternating[i] = i % 2 ? 0xAA : 0x55;
            pairs[i] = static_cast<uint8_t>(i / 2);
            spaced[i] = static_cast<uint8_t>((i / 2) % 2);  // 00 00 01 01 00 00 ...
        }
        rows.push_back(alternating);
        rows.push_back(pairs);
        rows.push_back(spaced);
    }
    for (size_t n = 3; n <= 70; ++n) {
        for (size_t at = 0; at + 3 <= n; ++at) {
            Bytes row = sequence(n, 1);
            row[at + 1] = row[at + 2] = row[at];
            rows.push_back(row);
        }
    }
    for (int i = 0; i < 300; ++i) {  // runs and literals mixed at random
        Bytes row;
        while (row.size() < 600) {
            const size_t n = 1 + random() % (random() % 4 == 0 ? 300 : 5);
            if (random() % 2) row.insert(row.end(), n, static_cast<uint8_t>(random()));
            else for (size_t k = 0; k < n; ++k) row.push_back(static_cast<uint8_t>(random()));
        }
        rows.push_back(row);
    }

    for (size_t i = 0; i < rows.size(); ++i) {
        const Bytes& row = rows[i];
        const Bytes out = encode(GetParam().encode, row);
        checkGreedy(row, out);
        EXPECT_EQ(decodeBack(out, row.size()), row) << "row " << i << " of " << row.size() << " bytes";
        EXPECT_EQ(show(out), show(reference::packBitsEncode(row.data(), static_cast<int32_t>(row.size()))))
            << "row " << i;
        if (HasFailure()) break;  // one row's report is enough
    }
}

// The wide path looks at the row in windows of 32 or 64 positions: runs of
// lengths around those sizes and the packet limits, starting at every place
// of the first windows, alone or followed by a second run of another value,
// in rows that end with the run or a few bytes after it; each gives the
// reference encoder's packets.
TEST_P(PackBitsEncode, RunsAroundWindowEdgesGiveTheReferencePackets) {
    const size_t lengths[] = {2, 3, 4, 5, 30, 31, 32, 33, 34, 62, 63, 64, 65, 66, 126, 127, 128, 129, 130, 131, 254, 255, 256};
    for (size_t at = 0; at <= 140 && !HasFailure(); ++at) {
        for (size_t length : lengths) {
            for (size_t second : {0u, 3u, 70u}) {
                for (size_t after : {0u, 2u, 17u}) {
                    Bytes row = sequence(at, 1) + repeat(length, 0xF0) + repeat(second, 0x0F) + sequence(after, 0x40);
                    const Bytes out = encode(GetParam().encode, row);
                    EXPECT_EQ(show(out), show(reference::packBitsEncode(row.data(), static_cast<int32_t>(row.size()))))
                        << "run of " << length << " at " << at << ", then " << second << " and " << after;
                    if (HasFailure()) break;
                }
            }
        }
    }
}

// Every row of 1 to 12 bytes over the alphabet {0, 1}, and rows of up to
// 200 bytes over {0, 1, 2} from a fixed seed, against the reference.
TEST_P(PackBitsEncode, ShortRowsOverSmallAlphabetsGiveTheReferencePackets) {
    std::vector<Bytes> rows;
    for (size_t n = 1; n <= 12; ++n) {
        for (uint32_t bits = 0; bits < (1u << n); ++bits) {
            Bytes row(n);
            for (size_t i = 0; i < n; ++i) row[i] = static_cast<uint8_t>((bits >> i) & 1u);
            rows.push_back(row);
        }
    }
    std::mt19937 random(7u);
    for (size_t n = 1; n <= 200; ++n) {
        for (int k = 0; k < 20; ++k) {
            Bytes row(n);
            for (size_t i = 0; i < n; ++i) row[i] = static_cast<uint8_t>(random() % 3);
            rows.push_back(row);
        }
    }
    for (const Bytes& row : rows) {
        const Bytes out = encode(GetParam().encode, row);
        EXPECT_EQ(show(out), show(reference::packBitsEncode(row.data(), static_cast<int32_t>(row.size()))))
            << "row " << show(row);
        if (HasFailure()) break;
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, PackBitsEncode, testing::ValuesIn(ENCODE_PATHS),
                         [](const testing::TestParamInfo<EncodePath>& info) { return info.param.name; });

}  // namespace
