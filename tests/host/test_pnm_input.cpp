// PNM rows read for a save: binary rows come back as the file holds them,
// in any order and pass after pass, and a file that another program cuts
// short while it is being read fails the rows it lost with a reason
// instead of ending the process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "host/mapped_file.h"
#include "host/pnm_file.h"
#include "test_support.h"

namespace {

struct PnmCase {
    const char* name;
    const char* magic;
    PixelKind kind;
    uint32_t width;
    size_t rowBytes;
};

const PnmCase PNM_CASES[] = {
    {"PPM", "P6", PixelKind::Rgb, 301, 903},
    {"PGM", "P5", PixelKind::Grey, 301, 301},
    {"PBM", "P4", PixelKind::Bilevel, 301, 38},
};

Bytes pnmFile(const PnmCase& c, uint32_t height, const Bytes& raster) {
    const std::string header = std::string(c.magic) + "\n" + std::to_string(c.width) + " " + std::to_string(height) +
                               (c.kind == PixelKind::Bilevel ? "\n" : "\n255\n");
    Bytes file(header.begin(), header.end());
    file.insert(file.end(), raster.begin(), raster.end());
    return file;
}

// Row y of the raster as the reader gives it: a PBM row's bits past the
// last pixel cleared.
Bytes expectedRow(const PnmCase& c, const Bytes& raster, uint32_t y) {
    Bytes row(raster.begin() + y * c.rowBytes, raster.begin() + (y + 1) * c.rowBytes);
    if (c.kind == PixelKind::Bilevel) row.back() &= static_cast<uint8_t>(0xFF00 >> (c.width % 8));
    return row;
}

TEST(PnmInput, RowsComeBackAsTheFileHoldsThemPassAfterPass) {
    const uint32_t height = 700;
    for (const PnmCase& c : PNM_CASES) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const Bytes raster = noiseBytes(c.rowBytes * height, c.width);
        writeFile(dir.path("in.pnm"), pnmFile(c, height, raster));
        std::string error;
        std::unique_ptr<RowReader> reader = openPnmReader(dir.path("in.pnm"), false, error);
        ASSERT_TRUE(reader) << error;
        ASSERT_EQ(reader->format().kind, c.kind);
        reader->expectPasses(3);
        Bytes row(c.rowBytes);
        for (int pass = 0; pass < 3; ++pass) {
            for (uint32_t y = 0; y < height; ++y) {
                ASSERT_TRUE(reader->readRow(y, row.data())) << reader->error();
                ASSERT_TRUE(row == expectedRow(c, raster, y)) << "pass " << pass << ", row " << y;
            }
        }
        for (uint32_t y : {height - 1, 0u, height / 2}) {
            ASSERT_TRUE(reader->readRow(y, row.data())) << reader->error();
            EXPECT_TRUE(row == expectedRow(c, raster, y)) << "row " << y << " out of order";
        }
    }
}

TEST(PnmInput, AFileCutShortWhileReadFailsTheLostRows) {
    const PnmCase& c = PNM_CASES[0];
    const uint32_t height = 4000;  // 3.6 MB: many pages past the cut
    TempDir dir;
    const std::string path = dir.path("in.ppm");
    const Bytes raster = noiseBytes(c.rowBytes * height, 9);
    const Bytes file = pnmFile(c, height, raster);
    writeFile(path, file);
    std::string error;
    std::unique_ptr<RowReader> reader = openPnmReader(path, false, error);
    ASSERT_TRUE(reader) << error;
    Bytes row(c.rowBytes);
    ASSERT_TRUE(reader->readRow(0, row.data())) << reader->error();

    std::error_code cut;
    std::filesystem::resize_file(path, file.size() / 4, cut);
    if (cut) GTEST_SKIP() << "this system does not cut short a file that is open: " << cut.message();

    EXPECT_FALSE(reader->readRow(height - 1, row.data()));
    EXPECT_EQ(reader->error(), "the picture's samples end early");
    EXPECT_FALSE(reader->readRow(height / 2, row.data()));
    // A row the file still holds is read as before.
    ASSERT_TRUE(reader->readRow(1, row.data())) << reader->error();
    EXPECT_TRUE(row == expectedRow(c, raster, 1));
}

// The mapping is a window that moves with the copies: every range comes
// back as the file holds it, whether it lies inside the window, crosses its
// edge, is longer than the window or ends at the file's last byte.
TEST(MappedFileWindow, CopiesAnyRangeAsTheFileHoldsIt) {
    TempDir dir;
    const Bytes bytes = noiseBytes(200000, 5);
    writeFile(dir.path("in.bin"), bytes);
    std::FILE* file = std::fopen(dir.path("in.bin").c_str(), "rb");
    ASSERT_NE(file, nullptr);
    MappedFile map(4096);
    if (!map.map(file, bytes.size())) {
        std::fclose(file);
        GTEST_SKIP() << "files are not mapped on this system";
    }
    struct Range {
        uint64_t offset;
        size_t n;
    };
    const Range ranges[] = {{0, 100},      {4000, 200},    {150000, 4096}, {10, 3},          {4095, 2},
                            {8191, 20000}, {199990, 10},   {0, 200000},    {123457, 1},     {199999, 1}};
    for (const Range& r : ranges) {
        Bytes got(r.n);
        ASSERT_TRUE(map.copy(got.data(), r.offset, r.n)) << r.offset << "+" << r.n;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin() + static_cast<std::ptrdiff_t>(r.offset)))
            << r.offset << "+" << r.n;
    }
    Bytes past(2);
    EXPECT_FALSE(map.copy(past.data(), 199999, 2));
    EXPECT_FALSE(map.copy(past.data(), 200001, 0));
    std::fclose(file);
}

}  // namespace
