// fltLoad over the corpus: every file loads into a bitmap sized the way a
// host sizes it from fltInfo, with the result the file predicts, and the
// delivered rows, taken apart into channel planes, match the manifest.
#include <gtest/gtest.h>

#include <iostream>

#include "interface/kernel.h"
#include "kernel/kernel_monitor.h"
#include "test_support.h"

namespace {

// Takes every delivered row apart into the channel planes that fit in the
// host's line.
struct PlaneSplitter {
    size_t channels = 0;
    size_t rowBytes = 0;
    // One flag per channel. A plane whose flag is false stays empty, and both vectors must hold an
    // entry for each channel before the load starts.
    std::vector<bool> compared;
    std::vector<Bytes> planes;
    // Counts every delivered row, even when no channel is compared.
    size_t rows = 0;
};

// The row callback is handed no splitter, so it finds the current one here. It must be set before
// the load begins, because splitRow dereferences it unchecked.
PlaneSplitter* activeSplitter = nullptr;

int32_t FLT_CDECL splitRow(BitmapRecord*, uint8_t* rowData, int32_t, uint32_t) {
    PlaneSplitter& s = *activeSplitter;
    for (size_t c = 0; c < s.channels; ++c) {
        if (!s.compared[c]) continue;
        Bytes& plane = s.planes[c];
        // Channels are interleaved byte by byte: with 3 channels, channel 1 takes bytes 1, 4, 7
        // and so on.
        for (size_t i = 0; i < s.rowBytes; ++i) plane.push_back(rowData[c + i * s.channels]);
    }
    ++s.rows;
    return FLT_OK;
}

bool loaderDepth(int32_t bitsPerPixel) {
    for (int32_t d : {1, 4, 8, 16, 24, 32})
        if (d == bitsPerPixel) return true;
    return false;
}

// The bits per pixel a host sizes its bitmap with: fltInfo's, or for a file
// the query refuses, 8 for duotone (greyscale to the loader) and 32 else.
int32_t hostBitsPerPixel(const std::string& path, int mode) {
    const int32_t handle = kernelOpen(path.c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    EXPECT_GE(handle, 0);
    ImageInfo info = sentinelImageInfo();
    InfoRequest request{RECORD_SENTINEL_WORD, handle, &info};
    const int32_t result = filterModule().info(&request);
    kernelClose(handle);
    if (result == FLT_OK) return info.bitsPerPixel;
    return mode == 8 ? 8 : 32;
}

TEST(LoaderCorpus, RowsMatchTheManifest) {
    const std::vector<ManifestRow> manifest = readManifest();
    if (manifest.empty()) GTEST_SKIP() << "corpus not found";
    // Both counts are baselines for the end of the test, so whatever was open or allocated earlier
    // does not matter.
    const int32_t handles = kernelOpenHandleCount();
    const int32_t blocks = kernelLiveBlockCount();
    int loaded = 0, shortFiles = 0, refusedDepth = 0, planesCompared = 0, planesBeyondLine = 0;
    for (const ManifestRow& row : manifest) {
        const std::string path = corpusDir() + "/" + row.at("path");
        SCOPED_TRACE(row.at("path"));
        const int mode = std::stoi(row.at("mode"));
        const size_t channels = std::stoul(row.at("channels"));
        const uint32_t rows = static_cast<uint32_t>(std::stoul(row.at("rows")));
        const uint32_t columns = static_cast<uint32_t>(std::stoul(row.at("columns")));
        const uint32_t depth = static_cast<uint32_t>(std::stoul(row.at("depth")));
        const bool packed = row.at("compression") != "0";
        const bool decodes = row.at("decode") == "ok";
        const std::vector<std::string> sums = splitString(row.at("channel_sha256"), ',');
        // Later sums.at(c) is indexed by channel, so a decodable file needs one checksum for each.
        if (decodes) {
            ASSERT_EQ(sums.size(), channels);
        }

        const int32_t bitsPerPixel = hostBitsPerPixel(path, mode);
        const uint32_t bytesPerLine = fltPaddedRowBytes(columns, static_cast<uint32_t>(bitsPerPixel));
        // Depth is judged first: a file with both an unsupported depth and undecodable data is
        // expected to report the depth error.
        const int32_t predicted = !loaderDepth(bitsPerPixel) ? FLT_ERR_DEPTH : decodes ? FLT_OK : FLT_ERR_READ;

        PlaneSplitter splitter;
        splitter.channels = channels;
        splitter.rowBytes = channelRowBytes(depth, columns);
        splitter.planes.resize(channels);
        for (size_t c = 0; c < channels; ++c) {
            const bool read = !(packed && c == 3);
            // The channel's last byte must lie inside the line, or splitRow would read past it.
            // With 10 bytes per channel row and a 32-byte line, channel 2 of 3 ends at 2 + 27 = 29
            // and fits, while channel 0 of 4 ends at 36 and does not. The zero test comes first
            // because rowBytes - 1 would wrap around.
            const bool fits = splitter.rowBytes == 0 || c + (splitter.rowBytes - 1) * channels < bytesPerLine;
            splitter.compared.push_back(read && fits);
        }

        BitmapRecord bitmap = makeBitmap(static_cast<int32_t>(rows), bitsPerPixel, bytesPerLine);
        const KernelPalette paletteBefore = bitmap.palette;
        activeSplitter = &splitter;
        LoadRequest request{path.c_str(), &bitmap, splitRow, 0};
        const int32_t result = filterModule().load(&request);
        activeSplitter = nullptr;
        // A palette the load put in place is released here, ahead of the assertion below, which
        // returns from the test when it fails.
        if (bitmap.palette != paletteBefore) kernelPaletteRelease(bitmap.palette);
        ASSERT_EQ(result, predicted);

        if (result == FLT_ERR_DEPTH) {
            ++refusedDepth;
            continue;
        }
        if (result == FLT_ERR_READ) {
            // Raw: the rows whose last channel row lies wholly in the file.
            ++shortFiles;
            // For packed files only the error code is checked, not how many rows arrived.
            if (!packed) {
                const uint64_t size = std::stoull(row.at("size"));
                const uint64_t start = std::stoull(row.at("image_data_start"));
                size_t complete = 0;
                // Channels are stored one after another, so a row is complete once the last
                // channel's part of it is present. With 3 channels, 10 rows, 4 bytes per channel
                // row, start 100 and size 192, the third row ends at 100 + 23 * 4 = 192 and
                // counts; the fourth would end at 196, so complete is 3.
                while (complete < rows &&
                       start + ((channels - 1) * rows + complete + 1) * splitter.rowBytes <= size) {
                    ++complete;
                }
                EXPECT_EQ(splitter.rows, complete);
            }
            continue;
        }
        ++loaded;
        ASSERT_EQ(splitter.rows, rows);
        for (size_t c = 0; c < channels; ++c) {
            if (!splitter.compared[c]) {
                // Adds one only for planes left out because of the line's width; channel 3 of a
                // packed file is not counted.
                planesBeyondLine += !(packed && c == 3);
                continue;
            }
            ++planesCompared;
            EXPECT_EQ(sha256Hex(splitter.planes[c]), sums.at(c)) << "channel " << c;
        }
    }
    EXPECT_EQ(kernelOpenHandleCount(), handles);
    EXPECT_EQ(kernelLiveBlockCount(), blocks);
    std::cout << "corpus: " << manifest.size() << " files, " << loaded << " loaded, " << shortFiles
              << " cut short, " << refusedDepth << " refused for their depth; " << planesCompared
              << " planes compared, " << planesBeyondLine << " beyond the host's line\n";
    // These floors keep the test from passing when most files are refused or few planes get
    // compared.
    EXPECT_GT(loaded, 200);
    EXPECT_GE(planesCompared, 600);
}

}  // namespace
