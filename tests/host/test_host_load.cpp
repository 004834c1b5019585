// psdhost load: crafted and corpus files of every mode the host writes,
// decoded from the PNG and PNM files it makes and compared with the
// planes; refusals and failures leave no picture behind.
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>

#include "host_test_support.h"
#include "kernel/kernel_monitor.h"
#include "small_filesystem.h"
#include "host/host_files.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace {

// A PSD file together with the picture it must turn into. The pixels are four bytes each, row by
// row from the top, whatever the colour mode, so one comparison serves all the formats.
struct Crafted {
    Bytes psd;
    uint32_t width = 0, height = 0;
    Bytes rgba;  // the expected pixels
};

// Pseudo-random planes with runs in them, so that both PackBits packets
// occur; expected pixels by colour mode.
Crafted craft(uint16_t mode, uint16_t channels, uint32_t columns, uint32_t rows, bool runLength, uint32_t seed) {
    PsdFile f = psdWith(mode, channels, mode == 0 ? 1 : 8, columns, rows, runLength ? 1 : 0);
    // Bitmap rows are packed eight pixels to a byte and end on a whole byte, so 10 columns take 2
    // bytes.
    const size_t rowBytes = channelRowBytes(f.depth, columns);
    std::vector<Bytes> planes;
    for (uint16_t c = 0; c < channels; ++c) {
        // A different seed per channel gives planes that differ, so swapped channels show up in
        // the comparison.
        Bytes plane = noiseBytes(rowBytes * rows, seed + c);
        // Every eleventh byte starts a run of four equal bytes, at 0 to 3, 11 to 14 and so on,
        // with noise between them. The bound i + 4 keeps the last write, at i + 3, inside the
        // plane.
        for (size_t i = 0; i + 4 < plane.size(); i += 11) plane[i + 1] = plane[i + 2] = plane[i + 3] = plane[i];
        planes.push_back(plane);
    }
    // The palette is stored as 256 reds, then 256 greens, then 256 blues, which is why the lookups
    // below step by 256.
    if (mode == 2) f.colorData = noiseBytes(768, seed + 100);
    f.imageData = runLength ? packBitsImageData(planes, rows, rowBytes) : rawImageData(planes);
    Crafted out;
    out.psd = buildPsd(f);
    out.width = columns;
    out.height = rows;
    for (uint32_t y = 0; y < rows; ++y) {
        for (uint32_t x = 0; x < columns; ++x) {
            // Opaque black to start with; the alpha of 255 remains unless a fourth channel is
            // delivered.
            uint8_t px[4] = {0, 0, 0, 255};
            const size_t at = y * rowBytes + x;
            switch (mode) {
                case 0: {
                    // The leftmost pixel is the highest bit and a set bit is black. Pixel 10 is
                    // bit 5 of the row's byte 1.
                    const bool black = (planes[0][y * rowBytes + x / 8] >> (7 - x % 8)) & 1;
                    px[0] = px[1] = px[2] = black ? 0 : 255;
                    break;
                }
                case 1: px[0] = px[1] = px[2] = planes[0][at]; break;
                case 2:
                    px[0] = f.colorData[planes[0][at]];
                    px[1] = f.colorData[256 + planes[0][at]];
                    px[2] = f.colorData[512 + planes[0][at]];
                    break;
                default:
                    for (int c = 0; c < 3; ++c) px[c] = planes[c][at];
                    // A run-length file with four channels is expected to lose the fourth on
                    // loading, so its pixels stay opaque here although the file holds the plane.
                    if (channels == 4 && !runLength) px[3] = planes[3][at];
                    break;
            }
            out.rgba.insert(out.rgba.end(), px, px + 4);
        }
    }
    return out;
}

struct LoadCase {
    const char* name;
    uint16_t mode;
    uint16_t channels;
    bool runLength;
    // Widths that are no multiple of 8 leave spare bits at the end of a bitmap row. Widths of 130
    // and 140 exceed the 128 bytes that one PackBits packet can cover, so such a row needs
    // several.
    uint32_t columns;
    const char* extension;
    // Compared in full with the description that readRgbaPicture gives, so a picture with the
    // right pixels in a wider format than needed still fails.
    const char* storage;  // how the picture file must store it
};

const LoadCase LOAD_CASES[] = {
    {"BitmapToPng", 0, 1, false, 10, "png", "PNG depth 1 type 0"},
    {"BitmapRunLengthToPng", 0, 1, true, 13, "png", "PNG depth 1 type 0"},
    {"BitmapToPbm", 0, 1, true, 21, "pbm", "P4"},
    {"BitmapToPgm", 0, 1, false, 9, "pgm", "P5"},
    {"BitmapToPam", 0, 1, true, 16, "pam", "P7 BLACKANDWHITE"},
    {"GreyToPng", 1, 1, false, 7, "png", "PNG depth 8 type 0"},
    {"GreyRunLengthToPgm", 1, 1, true, 130, "pgm", "P5"},
    {"GreyToPpm", 1, 1, true, 5, "ppm", "P6"},
    {"GreyToPam", 1, 1, false, 6, "pam", "P7 GRAYSCALE"},
    {"IndexedToPng", 2, 1, false, 6, "png", "PNG depth 8 type 3"},
    {"IndexedRunLengthToPpm", 2, 1, true, 11, "ppm", "P6"},
    {"IndexedToPam", 2, 1, true, 4, "pam", "P7 RGB"},
    {"RgbRunLengthToPng", 3, 3, true, 9, "png", "PNG depth 8 type 2"},
    {"RgbToPpm", 3, 3, false, 8, "ppm", "P6"},
    {"RgbRunLengthToPam", 3, 3, true, 140, "pam", "P7 RGB"},
    {"RgbAlphaRawToPng", 3, 4, false, 5, "png", "PNG depth 8 type 6"},
    {"RgbAlphaRawToPam", 3, 4, false, 5, "pam", "P7 RGB_ALPHA"},
    // The run-length path leaves the fourth channel out: RGB only.
    {"RgbAlphaRunLengthToPng", 3, 4, true, 5, "png", "PNG depth 8 type 2"},
    {"RgbAlphaRunLengthToPpm", 3, 4, true, 5, "ppm", "P6"},
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class HostLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(HostLoad, PictureHoldsThePixels) {
    const LoadCase& c = GetParam();
    if (std::string(c.extension) == "png" && !pngAvailable()) GTEST_SKIP() << "no PNG in this build";
    TempDir dir;
    // The seed depends on width and mode, and is the same on every run, so a failure can be
    // repeated.
    const Crafted file = craft(c.mode, c.channels, c.columns, 5, c.runLength, 7 * c.columns + c.mode);
    writeFile(dir.path("in.psd"), file.psd);
    const std::string picture = dir.path(std::string("out.") + c.extension);
    // Both counts are taken before the load and compared after it, so a handle or memory block the
    // load leaves behind is noticed. They are not compared with zero, because the test process may
    // hold some already.
    const int32_t handles = kernelOpenHandleCount(), blocks = kernelLiveBlockCount();
    const HostRun run = runLoad(dir.path("in.psd"), picture);
    ASSERT_EQ(run.status, HOST_EXIT_OK) << run.err;
    EXPECT_EQ(kernelOpenHandleCount(), handles);
    EXPECT_EQ(kernelLiveBlockCount(), blocks);
    RgbaPicture got;
    std::string error;
    ASSERT_TRUE(readRgbaPicture(picture, got, error)) << error;
    EXPECT_EQ(got.storage, c.storage);
    EXPECT_EQ(got.width, file.width);
    EXPECT_EQ(got.height, file.height);
    // EXPECT_TRUE on the comparison keeps gtest from printing two long byte arrays when they
    // differ.
    EXPECT_TRUE(got.rgba == file.rgba);
    if (c.mode == 2 && std::string(c.extension) == "png") {
        // The palette PNG carries the file's 256 colours.
        ASSERT_EQ(got.palette.size(), 768u);
        const Bytes psdBytes = file.psd;
        // The file's palette starts at 30, after the 26-byte header and a 4-byte length, and keeps
        // its colours in three tables; the PNG keeps them as triples. Entry 5 is at 15 to 17 in
        // the PNG and at 35, 291 and 547 in the file.
        for (int i = 0; i < 256; ++i) {
            EXPECT_EQ(got.palette[3 * i], psdBytes[30 + i]);
            EXPECT_EQ(got.palette[3 * i + 1], psdBytes[30 + 256 + i]);
            EXPECT_EQ(got.palette[3 * i + 2], psdBytes[30 + 512 + i]);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, HostLoad, ::testing::ValuesIn(LOAD_CASES),
                         [](const ::testing::TestParamInfo<LoadCase>& i) { return std::string(i.param.name); });

// ---- refusals and failures ----

struct RefusalCase {
    const char* name;
    Bytes psd;
    const char* extension;
    // A part of stderr that is enough to tell this refusal from the others.
    const char* message;
};

// Fills the image data with one byte value at the uncompressed size: 4 x 2 pixels in 3 channels of
// 8 bits give 24 bytes. With no rows or no columns the data is empty, which the NoRows and
// NoColumns cases use.
Bytes withHeader(uint16_t mode, uint16_t channels, uint16_t depth, uint32_t columns, uint32_t rows) {
    PsdFile f = psdWith(mode, channels, depth, columns, rows);
    f.imageData = Bytes(channelRowBytes(depth, columns) * rows * channels, 0x40);
    return buildPsd(f);
}

// The compression word of a file with empty sections set to `word`.
Bytes withCompression(Bytes file, uint16_t word) {
    // The 26-byte header and three 4-byte lengths of empty sections put the word at 38, high byte
    // first. In a file with a palette the same offset would fall among its colours.
    file[38] = static_cast<uint8_t>(word >> 8);
    file[39] = static_cast<uint8_t>(word);
    return file;
}

Bytes withVersion(Bytes file, uint16_t version) {
    // The version follows the four signature bytes, high byte first.
    file[4] = static_cast<uint8_t>(version >> 8);
    file[5] = static_cast<uint8_t>(version);
    return file;
}

Bytes firstBytes(Bytes file, size_t n) {
    file.resize(n);
    return file;
}

Bytes cutShort() {
    // The header and the start of the image data stay whole, so the load gets under way and meets
    // the end of the file while reading rows.
    Bytes b = craft(3, 3, 40, 6, true, 3).psd;
    b.resize(b.size() - 30);
    return b;
}

Bytes badPackedRow() {
    // Row 1 of channel 0 decodes to one byte too many.
    const Bytes row(4, 9), longRow(5, 9);
    std::vector<std::vector<Bytes>> packed(3);
    for (int c = 0; c < 3; ++c) {
        // The second row of channel 0 is packed from 5 bytes though the image is 4 wide; the other
        // rows are right. The fault therefore shows when that row is unpacked and not in the
        // header.
        packed[c] = {packRowReference(row.data(), 4), packRowReference((c == 0 ? longRow : row).data(), c == 0 ? 5 : 4)};
    }
    // Mode, channels and depth keep the defaults of PsdFile; the data made here has three channels
    // of 8-bit samples.
    PsdFile f;
    f.columns = 4;
    f.rows = 2;
    f.compression = 1;
    f.imageData = packedImageData(packed);
    return buildPsd(f);
}

// Each row must end in exit status 1, so the extensions are ones the host knows; an unknown one
// would count as wrong usage. The names are used for tracing a failure and need not suit gtest's
// rules for test names.
std::vector<RefusalCase> refusalCases() {
    return {
        {"SixteenBitGrey", withHeader(1, 1, 16, 4, 2), "png", "16 bits per channel: the module loads 8-bit channels"},
        {"GreyWithAlpha", withHeader(1, 2, 8, 4, 2), "pgm", "greyscale with 2 channels: the module loads greyscale files of 1 channel"},
        {"IndexedWithTwoChannels", withHeader(2, 2, 8, 4, 2), "ppm", "indexed with 2 channels"},
        {"RgbWithFiveChannels", withHeader(3, 5, 8, 4, 2), "ppm", "RGB with 5 channels: the module loads RGB files of 3 or 4 channels"},
        {"SixteenBitRgb", withHeader(3, 3, 16, 4, 2), "ppm", "16 bits per channel: the module loads 8-bit channels"},
        {"ThirtyTwoBitGrey", withHeader(1, 1, 32, 4, 2), "pam", "32 bits per channel"},
        {"Cmyk", withHeader(4, 4, 8, 4, 2), "pam", "CMYK colour mode is not one the module loads (fltInfo: FLT_ERR_VARIANT (-16)"},
        {"Multichannel", withHeader(7, 2, 8, 4, 2), "pam", "Multichannel colour mode is not one the module loads"},
        {"Duotone", withHeader(8, 1, 8, 4, 2), "pam", "Duotone colour mode is not one the module loads"},
        {"Lab", withHeader(9, 3, 8, 4, 2), "pam", "Lab colour mode is not one the module loads"},
        {"Zip", withCompression(withHeader(3, 3, 8, 4, 2), 2), "ppm", "ZIP-compressed image data is not one the module loads"},
        {"ZipWithPrediction", withCompression(withHeader(1, 1, 8, 4, 2), 3), "pgm",
         "ZIP-compressed image data with prediction is not one the module loads"},
        {"UnknownCompression", withCompression(withHeader(1, 1, 8, 4, 2), 7), "pgm", "compression word 7 is not one the module knows"},
        {"RgbIntoPbm", withHeader(3, 3, 8, 4, 2), "pbm", "PBM cannot hold the 24-bit RGB image"},
        {"GreyIntoPbm", withHeader(1, 1, 8, 4, 2), "pbm", "PBM cannot hold the 8-bit greyscale image"},
        {"IndexedIntoPgm", withHeader(2, 1, 8, 4, 2), "pgm", "PGM cannot hold the 8-bit indexed image"},
        {"AlphaIntoPpm", withHeader(3, 4, 8, 4, 2), "ppm", "PPM cannot hold the 32-bit RGB with alpha image"},
        {"NoRows", withHeader(3, 3, 8, 4, 0), "ppm", "cannot write an image of 4 x 0 pixels"},
        {"NoColumns", withHeader(0, 1, 1, 0, 3), "pbm", "cannot write an image of 0 x 3 pixels"},
        {"NotPsd", Bytes(64, 'x'), "ppm", "not a PSD file: it does not start with 8BPS (fltInfo: FLT_ERR_NOTPSD (-9)"},
        {"Psb", withVersion(withHeader(3, 3, 8, 4, 2), 2), "ppm",
         "version 2 (PSB, the large document format) is not one the module reads (fltInfo: FLT_ERR_NOTPSD (-9)"},
        // Shorter than a header: the host's own reading says what the file is.
        {"Empty", Bytes(), "ppm", "not a PSD file: it is empty"},
        {"ShortText", Bytes(6, 'x'), "ppm", "not a PSD file: it does not start with 8BPS"},
        {"CutInTheHeader", firstBytes(withHeader(3, 3, 8, 4, 2), 20), "ppm", "shorter than a PSD header (20 bytes)"},
        {"CutShort", cutShort(), "ppm", "FLT_ERR_READ (-7): A read returned fewer bytes"},
        {"RowDoesNotDecode", badPackedRow(), "ppm", "FLT_ROW_UNDECODABLE (0)"},
    };
}

TEST(HostLoadErrors, ClearMessageAndNoPicture) {
    for (const RefusalCase& c : refusalCases()) {
        SCOPED_TRACE(c.name);
        // Leaves out the one row and goes on with the rest, where GTEST_SKIP would end the whole
        // test.
        if (std::string(c.extension) == "png" && !pngAvailable()) continue;
        TempDir dir;
        writeFile(dir.path("in.psd"), c.psd);
        const std::string picture = dir.path(std::string("out.") + c.extension);
        const HostRun run = runLoad(dir.path("in.psd"), picture);
        EXPECT_EQ(run.status, HOST_EXIT_FAILED);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        // The target's name must stay unused even when the failure comes late, as in CutShort and
        // RowDoesNotDecode, where decoding has already begun.
        EXPECT_FALSE(fileExists(picture));
    }
}

// A picture that outgrows its disk mid-way: the target named with the
// system's reason, the file of that name kept, no temporary file left.
TEST(HostLoadErrors, FullDiskNamesTheTargetAndKeepsTheOldFile) {
    SmallFilesystem disk("64k");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a 64 KiB tmpfs (" << disk.why() << "); run as root to test a full disk";
    // The input is kept off the small disk, so the picture alone has to fit there and writing it
    // is what fails.
    TempDir dir;
    // Three bytes for each of 90,000 pixels make 270,000, over four times the 65,536 the disk
    // holds. Noise hardly compresses, so the PNG does not fit either.
    constexpr uint32_t side = 300;  // noise: some 270 KB as PPM and as PNG
    PsdFile f = psdWith(3, 3, 8, side, side);
    f.imageData = rawImageData({noiseBytes(side * side, 1), noiseBytes(side * side, 2), noiseBytes(side * side, 3)});
    writeFile(dir.path("in.psd"), buildPsd(f));
    const Bytes kept(100, 'k');
    for (const char* extension : {"ppm", "png"}) {
        SCOPED_TRACE(extension);
        if (std::string(extension) == "png" && !pngAvailable()) continue;
        const std::string picture = disk.path(std::string("out.") + extension);
        // An earlier file of 100 known bytes under the target's name shows afterwards whether a
        // failed load has touched it.
        writeFile(picture, kept);
        const HostRun run = runLoad(dir.path("in.psd"), picture);
        EXPECT_EQ(run.status, HOST_EXIT_FAILED);
        EXPECT_NE(run.err.find("cannot write " + picture + ": No space left on device"), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(readFile(picture) == kept);
        const auto entries = std::filesystem::directory_iterator(disk.path(""));
        // The one entry allowed is the earlier file; a second would be a leftover of the failed
        // write.
        EXPECT_EQ(std::distance(begin(entries), end(entries)), 1) << "a temporary file is left";
        // Empties the disk for the next extension. Otherwise out.ppm would still be there in the
        // PNG round and be counted as a second entry.
        std::remove(picture.c_str());
    }
}

// Room an output sets aside for the size it expects, where the file system
// does that, and which it does not fill, is given back when it is put in
// place: the file holds its bytes and no more blocks than they need.
TEST(HostOutputTarget, RoomSetAsideAndNotUsedIsGivenBack) {
#if defined(_WIN32)
    GTEST_SKIP() << "no room is set aside on Windows";
#else
    TempDir dir;
    const std::string target = dir.path("out.ppm");
    OutputTarget output;
    std::string error;
    ASSERT_TRUE(output.openStream(target, error)) << error;
    constexpr uint64_t expected = uint64_t(8) << 20;
    // Announces 8 MiB, far more than is written below, so that the file system may set the room
    // aside.
    output.sink().expect(expected);
    struct stat st {};
    // Until the commit the bytes are in the file that filePath() names, so that one is asked for
    // its blocks.
    ASSERT_EQ(::stat(output.filePath().c_str(), &st), 0);
    // st_blocks counts units of 512 bytes, so 8 MiB are 16,384 of them. Fewer means the room was
    // not fully set aside, and there would be nothing to see given back.
    if (static_cast<uint64_t>(st.st_blocks) * 512 < expected) GTEST_SKIP() << "this file system sets no room aside";
    const Bytes bytes = noiseBytes(3000, 5);
    ASSERT_TRUE(output.sink().write(bytes.data(), bytes.size()));
    // Puts the file under its target name; the size on disk is measured again after this step.
    ASSERT_TRUE(output.commit(error)) << error;
    EXPECT_TRUE(readFile(target) == bytes);
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The limit of 1 MiB leaves ample space for 3000 bytes on a file system with large blocks, yet
    // is far below the 8 MiB set aside before.
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, uint64_t(1) << 20);
#endif
}

TEST(HostLoadErrors, MissingFileAndUnknownPictureKind) {
    TempDir dir;
    HostRun run = runLoad(dir.path("absent.psd"), dir.path("out.ppm"));
    EXPECT_EQ(run.status, HOST_EXIT_FAILED);
    EXPECT_NE(run.err.find("cannot open"), std::string::npos) << run.err;

    // The input is a good file, so the ending .bmp is the one thing wrong, and that counts as
    // wrong usage and not as a failed load.
    writeFile(dir.path("in.psd"), withHeader(3, 3, 8, 4, 2));
    run = runLoad(dir.path("in.psd"), dir.path("out.bmp"));
    EXPECT_EQ(run.status, HOST_EXIT_USAGE);
    EXPECT_NE(run.err.find("cannot tell the picture format"), std::string::npos) << run.err;
    EXPECT_FALSE(fileExists(dir.path("out.bmp")));
}

// Runs in builds without PNG support. There .png is still a known format, so the exit status is 1
// and not the one for wrong usage.
TEST(HostLoadErrors, PngWithoutLibpng) {
    if (pngAvailable()) GTEST_SKIP() << "this build has PNG";
    TempDir dir;
    writeFile(dir.path("in.psd"), withHeader(3, 3, 8, 4, 2));
    const HostRun run = runLoad(dir.path("in.psd"), dir.path("out.png"));
    EXPECT_EQ(run.status, HOST_EXIT_FAILED);
    EXPECT_NE(run.err.find("PNG support is not built into this psdhost"), std::string::npos) << run.err;
    EXPECT_FALSE(fileExists(dir.path("out.png")));
}

// ---- corpus ----

// The planes of a picture the host wrote, each as the file stores it:
// bitmap rows packed with a set bit black, 8-bit samples otherwise
// (indexed pictures as their red, green and blue).
std::vector<Bytes> planesOf(const RgbaPicture& p, int mode, int channels) {
    // RGB gives one plane per channel, indexed pictures give three for their colours, and bitmap
    // and greyscale give one. A pixel has four bytes, so RGB must not come with more than 4
    // channels.
    std::vector<Bytes> planes(mode == 3 ? channels : mode == 2 ? 3 : 1);
    const size_t packed = (p.width + 7) / 8;
    // All bits start as 0, which is white; the loop sets the black ones, and spare bits at the end
    // of a row stay 0.
    if (mode == 0) planes[0].assign(packed * p.height, 0);
    for (uint32_t y = 0; y < p.height; ++y) {
        for (uint32_t x = 0; x < p.width; ++x) {
            // Widening y first makes the product 64 bits wide on 64-bit platforms, so a large
            // picture does not wrap around.
            const uint8_t* px = &p.rgba[(size_t(y) * p.width + x) * 4];
            if (mode == 0) {
                // Red alone decides, as the three colours of a bitmap pixel are equal. Pixel 10
                // sets 0x20 in the row's second byte, the reverse of what craft does when it reads
                // a bit.
                if (px[0] == 0) planes[0][y * packed + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
                continue;
            }
            for (size_t c = 0; c < planes.size(); ++c) planes[c].push_back(px[c]);
        }
    }
    return planes;
}

// A few of the smallest corpus files of each kind the host writes.
std::vector<ManifestRow> corpusSelection() {
    std::vector<ManifestRow> rows = readManifest();
    // Sizes are compared as numbers, since as text "1000" would come before "900". The order
    // matters because the loop below takes the first files it meets of each kind.
    std::sort(rows.begin(), rows.end(),
              [](const ManifestRow& a, const ManifestRow& b) { return std::stol(a.at("size")) < std::stol(b.at("size")); });
    std::map<std::string, int> taken;
    std::vector<ManifestRow> picked;
    for (const ManifestRow& r : rows) {
        // Mode, depth, channels and compression, so "3/8/4/1" is run-length RGB with four 8-bit
        // channels.
        const std::string key = r.at("mode") + "/" + r.at("depth") + "/" + r.at("channels") + "/" + r.at("compression");
        static const std::set<std::string> kinds = {"0/1/1/0", "1/8/1/0", "1/8/1/1", "2/8/1/0",
                                                    "3/8/3/0", "3/8/3/1", "3/8/4/0", "3/8/4/1"};
        // At most three files of a kind are taken, so eight kinds give 24 at most. The kind is
        // tested first, so `taken` gets no entries for kinds that are not wanted.
        if (!kinds.count(key) || r.at("decode") != "ok" || taken[key] >= 3) continue;
        ++taken[key];
        picked.push_back(r);
    }
    return picked;
}

TEST(HostLoadCorpus, PicturesMatchTheManifestPlanes) {
    const std::vector<ManifestRow> rows = corpusSelection();
    if (rows.empty()) GTEST_SKIP() << "corpus not found";
    // Guards against a manifest that yields too few files for the comparison to mean much.
    EXPECT_GE(rows.size(), 16u);
    for (const ManifestRow& row : rows) {
        const int mode = std::stoi(row.at("mode"));
        const int channels = std::stoi(row.at("channels"));
        const bool runLength = row.at("compression") != "0";
        // One checksum per channel in the file's order, so sums[c] belongs to plane c.
        const std::vector<std::string> sums = splitString(row.at("channel_sha256"), ',');
        const std::string psd = corpusDir() + "/" + row.at("path");
        std::vector<std::string> extensions = {"pam"};
        if (pngAvailable()) extensions.push_back("png");
        for (const std::string& ext : extensions) {
            SCOPED_TRACE(row.at("path") + " as " + ext);
            TempDir dir;
            const std::string picture = dir.path("out." + ext);
            const HostRun run = runLoad(psd, picture);
            ASSERT_EQ(run.status, HOST_EXIT_OK) << run.err;
            RgbaPicture got;
            std::string error;
            ASSERT_TRUE(readRgbaPicture(picture, got, error)) << error;
            ASSERT_EQ(std::to_string(got.width), row.at("columns"));
            ASSERT_EQ(std::to_string(got.height), row.at("rows"));
            const std::vector<Bytes> planes = planesOf(got, mode, channels);
            if (mode == 2) {
                // Index planes are not in the picture: compare colours with
                // the raw plane and palette read from the file itself.
                const Bytes file = readFile(psd);
                // The manifest gives the offset of the samples. The one indexed kind selected is
                // uncompressed, so the indices can be taken straight from the file, one byte per
                // pixel.
                const size_t start = std::stoul(row.at("image_data_start"));
                const Bytes indices(file.begin() + start, file.begin() + start + got.width * got.height);
                // Confirms that the right bytes were cut out before they are used to look up
                // colours.
                ASSERT_EQ(sha256Hex(indices), sums[0]);
                for (size_t i = 0; i < indices.size(); ++i) {
                    // The red table begins at 30 and the green and blue ones 256 and 512 bytes
                    // further on. Index 5 thus takes its red from byte 35.
                    EXPECT_EQ(planes[0][i], file[30 + indices[i]]);
                    EXPECT_EQ(planes[1][i], file[30 + 256 + indices[i]]);
                    EXPECT_EQ(planes[2][i], file[30 + 512 + indices[i]]);
                }
                continue;
            }
            // The fourth channel appears only where the module delivers it.
            const size_t compared = mode == 3 && channels == 4 && runLength ? 3 : planes.size();
            // The manifest's checksums are of the unpacked planes, so the same test serves raw and
            // run-length files.
            for (size_t c = 0; c < compared; ++c) EXPECT_EQ(sha256Hex(planes[c]), sums[c]) << "channel " << c;
            // Here the fourth channel was left out of the comparison, so the picture must be
            // stored without alpha; an opaque alpha channel would not do.
            if (compared < planes.size()) {
                EXPECT_EQ(got.storage, ext == "png" ? "PNG depth 8 type 2" : "P7 RGB");
            }
        }
    }
}

TEST(HostLoadCorpus, TruncatedFileFailsWithoutPicture) {
    const std::string psd = corpusDir() + "/psd-tools/blend-modes/group-divider-blend-mode.psd";
    // An absent corpus skips the test, so a missing file is not mistaken for the read failure
    // expected below.
    if (corpusDir().empty() || !fileExists(psd)) GTEST_SKIP() << "corpus not found";
    TempDir dir;
    const HostRun run = runLoad(psd, dir.path("out.pam"));
    EXPECT_EQ(run.status, HOST_EXIT_FAILED);
    EXPECT_NE(run.err.find("FLT_ERR_READ (-7)"), std::string::npos) << run.err;
    // The read error comes from the file's content, and no part of a picture may remain under the
    // target's name.
    EXPECT_FALSE(fileExists(dir.path("out.pam")));
}

}  // namespace
