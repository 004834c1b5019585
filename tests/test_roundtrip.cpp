// Files written by fltSave load back through fltLoad to the same pixels, in
// every form, from one pixel up to a few thousand, with flat, noisy and
// photo-like content.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kernel/kernel_monitor.h"
#include "save_host.h"
#include "test_support.h"

namespace {

// The row callback has no parameter for the caller's results, so loadBack hands collectRow its
// destination and row length through these two globals. The pointer is non-null only while a load
// runs, so loads must not overlap or nest.
std::vector<Bytes>* deliveredRows = nullptr;
uint32_t deliveredLength = 0;

// Copies deliveredLength bytes of the row, padding included, so the rows outlast the callback.
// That length covers a single line, which is why a delivery of another row count is turned down
// with -100.
int32_t FLT_CDECL collectRow(BitmapRecord*, uint8_t* rowData, int32_t rowCount, uint32_t) {
    if (rowCount != 1) return -100;
    deliveredRows->emplace_back(rowData, rowData + deliveredLength);
    return FLT_OK;
}

// Rows are kept in delivery order, each a full padded line. Once loadBack returns, a palette
// handle set by the load has already been released, so only the other bitmap fields may be used.
struct Loaded {
    int32_t result;
    BitmapRecord bitmap;
    std::vector<Bytes> rows;
};

Loaded loadBack(const std::string& path, int32_t bitsPerPixel, int32_t width, int32_t height) {
    Loaded out{};
    const uint32_t bytesPerLine = fltPaddedRowBytes(static_cast<uint32_t>(width), static_cast<uint32_t>(bitsPerPixel));
    out.bitmap = makeBitmap(height, bitsPerPixel, bytesPerLine);
    const KernelPalette sentinelPalette = out.bitmap.palette;
    deliveredRows = &out.rows;
    deliveredLength = bytesPerLine;
    LoadRequest request{path.c_str(), &out.bitmap, collectRow, 0};
    out.result = filterModule().load(&request);
    deliveredRows = nullptr;
    // Only a handle that differs from the one makeBitmap put there came from the load; releasing
    // it here keeps repeated loads from piling up palettes.
    if (out.bitmap.palette != sentinelPalette) kernelPaletteRelease(out.bitmap.palette);
    return out;
}

// The colour of pixel x of a loaded row, by the loaded bitmap's form: a set
// bit is black in the file's bitmap mode, grey levels stand for themselves,
// indexed values go through the loaded colour table.
void loadedRgb(SaveForm form, const Loaded& loaded, const Bytes& row, int32_t x, uint8_t rgb[3]) {
    switch (form) {
        case SaveForm::Bitmap: {
            // The leftmost pixel is the top bit of its byte: pixel 10 is in byte 1, shifted down
            // by 5.
            const uint8_t level = (row[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;
            rgb[0] = rgb[1] = rgb[2] = level;
            return;
        }
        case SaveForm::Grey: rgb[0] = rgb[1] = rgb[2] = row[x]; return;
        case SaveForm::Indexed: {
            const RgbQuad& e = loaded.bitmap.colorTable[row[x]];
            rgb[0] = e.red;
            rgb[1] = e.green;
            rgb[2] = e.blue;
            return;
        }
        case SaveForm::Rgb:
            for (int32_t c = 0; c < 3; ++c) rgb[c] = row[3 * x + c];
            return;
    }
}

struct Image {
    int32_t width;
    int32_t height;
    Content content;
    bool blackFirst;
    uint32_t rowOrder;
};

std::vector<Image> imagesFor(SaveForm form) {
    std::vector<Image> images;
    const Content contents[] = {Content::Flat, Content::Noise, Content::Photo};
    if (form == SaveForm::Bitmap) {
        for (int32_t w = 1; w <= 9; ++w) {
            // Widths 1 to 9 cover every count of used bits in a last byte, and the step to a
            // second byte at 9. Heights cycle through 2, 3 and 1, and even widths take the
            // inverted table: width 8 gives 3 rows, black first.
            for (Content c : contents) images.push_back({w, w % 3 + 1, c, w % 2 == 0, 0});
        }
    }
    const int32_t sizes[][2] = {{1, 1}, {2, 3}, {7, 5}, {64, 64}, {100, 37}, {250, 13}, {3000, 1}, {1, 300}};
    for (const auto& s : sizes) {
        for (Content c : contents) images.push_back({s[0], s[1], c, false, 0});
    }
    // With 9 rows bottom-up, file row 0 is image row 8. At 1 bit, 33 pixels need a fifth byte for
    // the last one.
    images.push_back({33, 9, Content::Photo, false, ROW_ORDER_BOTTOM_UP});
    if (form == SaveForm::Bitmap) images.push_back({200, 20, Content::Photo, true, 0});
    return images;
}

class RoundTrip : public ::testing::TestWithParam<SaveForm> {};

TEST_P(RoundTrip, SavedImagesLoadBackToTheSamePixels) {
    const SaveForm form = GetParam();
    TempDir dir;
    uint32_t seed = 1;
    for (const Image& image : imagesFor(form)) {
        SCOPED_TRACE(std::to_string(image.width) + "x" + std::to_string(image.height) + " content " +
                     std::to_string(static_cast<int>(image.content)) + (image.blackFirst ? " black first" : "") +
                     " order " + std::to_string(image.rowOrder));
        SaveHost host(form, image.width, image.height);
        host.fill(image.content, ++seed);
        if (image.blackFirst) host.blackFirst();
        host.source.rowOrder = image.rowOrder;
        const std::string path = dir.path("roundtrip.psd");
        ASSERT_EQ(host.save(filterModule().save, path), FLT_OK);

        const Loaded loaded = loadBack(path, saveFormBits(form), image.width, image.height);
        ASSERT_EQ(loaded.result, FLT_OK);
        // The count must match before the loop below indexes loaded.rows by row number.
        ASSERT_EQ(loaded.rows.size(), static_cast<size_t>(image.height));
        for (int32_t r = 0; r < image.height; ++r) {
            // The file's row r is the image's row r, or its last row but r
            // for a bottom-up source.
            const int32_t imageRow = image.rowOrder == ROW_ORDER_BOTTOM_UP ? image.height - 1 - r : r;
            const Bytes expected = host.fileRow(r);
            // A loaded row may be longer than the expected bytes because of its padding, but never
            // shorter, or std::equal would read past its end. The padding itself is not compared.
            ASSERT_GE(loaded.rows[r].size(), expected.size());
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), loaded.rows[r].begin())) << "row " << r;
            // The byte comparison cannot see a wrong colour table, so each pixel is also resolved
            // to its colour and compared with the host's image. One wrong pixel per row is
            // reported.
            for (int32_t x = 0; x < image.width; ++x) {
                uint8_t want[3] = {}, got[3] = {};
                host.pixelRgb(x, imageRow, want);
                loadedRgb(form, loaded, loaded.rows[r], x, got);
                if (want[0] != got[0] || want[1] != got[1] || want[2] != got[2]) {
                    ADD_FAILURE() << "pixel " << x << " of row " << r;
                    break;
                }
            }
        }
        // Stops at the first image with a failure, so the report holds one image's rows.
        if (HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryForm, RoundTrip,
                         ::testing::Values(SaveForm::Bitmap, SaveForm::Grey, SaveForm::Indexed, SaveForm::Rgb),
                         [](const ::testing::TestParamInfo<SaveForm>& info) { return saveFormName(info.param); });

// A row wider than a signed count can hold unpacked still saves when it
// packs small, and loads back.
TEST(RoundTripWide, CompressibleRowsWiderThanTheCountLimitLoadBack) {
    TempDir dir;
    for (SaveForm form : {SaveForm::Grey, SaveForm::Rgb}) {
        SCOPED_TRACE(saveFormName(form));
        // Each channel row is 50000 bytes, above the 32767 a signed 16-bit count can hold. If its
        // bytes are all equal it packs to 393 runs of 127 and one of 89, 788 bytes in all.
        SaveHost host(form, 50000, 3);
        host.fill(Content::Flat, 9);
        const std::string path = dir.path("wide.psd");
        ASSERT_EQ(host.save(filterModule().save, path), FLT_OK);
        const Loaded loaded = loadBack(path, saveFormBits(form), 50000, 3);
        ASSERT_EQ(loaded.result, FLT_OK);
        ASSERT_EQ(loaded.rows.size(), 3u);
        for (int32_t r = 0; r < 3; ++r) {
            const Bytes expected = host.fileRow(r);
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), loaded.rows[r].begin())) << "row " << r;
        }
    }
}

}  // namespace
