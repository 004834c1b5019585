// psdhost save: pictures of every kind saved at every depth, loaded back
// and compared with the documented conversions; refusals; the demo.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ostream>
#include <thread>

#if defined(__linux__)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "host_test_support.h"
#include "small_filesystem.h"

namespace {

enum class Kind { Bilevel, Grey, Palette, Rgb };

// A width of 19 is no multiple of 8, so a bilevel row takes (19 + 7) / 8 = 3 bytes and its last
// byte has 5 unused bits. The uneven size also tells rows from columns in the header checks.
constexpr uint32_t W = 19, H = 7;

// One picture held twice: `data` and `palette` are what writeSource puts in the file, `rgba` is
// what expectedPixels starts from. Both are filled in the same loop, so a new kind must keep them
// in step. The palette stays empty for the other kinds.
struct Source {
    Kind kind;
    Bytes data;     // packed rows (bilevel), samples or indices
    Bytes palette;  // red, green, blue triples
    Bytes rgba;     // the pixels
};

// The weights add up to 1000 and the added 500 rounds to the nearest value, so white stays 255.
// The palette colour 250, 20, 20 gives 88770 + 500 over 1000, which is 89.
uint8_t luminance(const uint8_t* px) { return static_cast<uint8_t>((299 * px[0] + 587 * px[1] + 114 * px[2] + 500) / 1000); }

Source makeSource(Kind kind, uint32_t seed) {
    Source s;
    s.kind = kind;
    // Three noise bytes are drawn per pixel, enough for RGB. The other kinds use only the first W
    // * H of them, one per pixel.
    const Bytes noise = noiseBytes(W * H * 3, seed);
    if (kind == Kind::Palette) {
        s.palette = {0, 0, 0, 250, 20, 20, 30, 200, 90, 128, 128, 128, 255, 255, 255};
    }
    // All bits start at 0, which is white here. The loop then sets bits for black pixels only, so
    // the unused bits at the end of each row stay 0.
    if (kind == Kind::Bilevel) s.data.assign((W + 7) / 8 * H, 0);
    for (uint32_t y = 0; y < H; ++y) {
        for (uint32_t x = 0; x < W; ++x) {
            const size_t i = y * W + x;
            // None of these kinds has transparency, so alpha is 255 throughout and the final
            // comparison covers it as well.
            uint8_t px[4] = {0, 0, 0, 255};
            switch (kind) {
                case Kind::Bilevel: {
                    const bool black = noise[i] & 1;
                    // The leftmost pixel is the highest bit: x = 10 lands in byte 1 of the row
                    // with the mask 0x80 >> 2 = 0x20.
                    if (black) s.data[y * ((W + 7) / 8) + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
                    px[0] = px[1] = px[2] = black ? 0 : 255;
                    break;
                }
                case Kind::Grey:
                    s.data.push_back(noise[i]);
                    px[0] = px[1] = px[2] = noise[i];
                    break;
                case Kind::Palette:
                    // The remainder keeps the index within the five palette entries. The line
                    // below must take the same remainder, or the expected colour would belong to
                    // another entry.
                    s.data.push_back(noise[i] % 5);
                    std::copy_n(&s.palette[3 * (noise[i] % 5)], 3, px);
                    break;
                case Kind::Rgb:
                    s.data.insert(s.data.end(), &noise[3 * i], &noise[3 * i] + 3);
                    std::copy_n(&noise[3 * i], 3, px);
                    break;
            }
            s.rgba.insert(s.rgba.end(), px, px + 4);
        }
    }
    return s;
}

// Chooses the format by the path's extension and passes the prepared bytes on unchanged. Only the
// PNG writers report a failure through the result; the PNM branches return true once writeFile has
// returned.
bool writeSource(const Source& s, const std::string& path) {
    // The length test comes first because size() - 4 would wrap round on a shorter path and
    // compare() would then throw.
    const bool png = path.size() > 4 && path.compare(path.size() - 4, 4, ".png") == 0;
    switch (s.kind) {
        case Kind::Bilevel:
            if (png) return writePngBilevel(path, W, H, s.data);
            writeFile(path, pbmBytes(W, H, s.data));
            return true;
        case Kind::Grey:
            if (png) return writePngSamples(path, W, H, 1, s.data);
            writeFile(path, pgmBytes(W, H, s.data));
            return true;
        // PNM has no palette form, so this kind is written as PNG whatever the extension says. The
        // table below pairs it with "png" only.
        case Kind::Palette: return writePngPalette(path, W, H, s.data, s.palette);
        case Kind::Rgb:
            if (png) return writePngSamples(path, W, H, 3, s.data);
            writeFile(path, ppmBytes(W, H, s.data));
            return true;
    }
    // Reached only with a value outside the enum, since each case above returns.
    return false;
}

// The pixels a save at `bits` keeps, as the host documents its conversions.
Bytes expectedPixels(const Source& s, int bits) {
    Bytes out = s.rgba;
    for (size_t i = 0; i < out.size(); i += 4) {
        uint8_t* px = &out[i];
        // At 24 bits nothing is lost, and a palette picture at 8 bits keeps its colours through
        // the palette. Every other combination becomes grey. For bilevel and grey pictures at 8
        // bits that changes nothing, because the luminance of three equal samples is that sample.
        if (bits == 24 || (bits == 8 && s.kind == Kind::Palette)) continue;
        uint8_t grey = luminance(px);
        // The threshold applies to the rounded luminance, and 128 itself becomes white. Of the
        // palette's colours, 250, 20, 20 (89) turns black, while 30, 200, 90 (137) and 128, 128,
        // 128 turn white.
        if (bits == 1) grey = grey < 128 ? 0 : 255;
        px[0] = px[1] = px[2] = grey;
    }
    return out;
}

// The numbers are the PSD header's colour modes: 0 bitmap, 1 greyscale, 2 indexed, 3 RGB. Depth
// decides first, and the kind matters only at 8 bits, where an RGB picture is expected as
// greyscale and only a palette picture as indexed.
int expectedMode(Kind kind, int bits) {
    if (bits == 1) return 0;
    if (bits == 24) return 3;
    return kind == Kind::Palette ? 2 : 1;
}

// One row of the round trip table: what to write, in which format, and the depth to ask for.
struct SaveCase {
    const char* name;
    Kind kind;
    const char* extension;
    int bits;  // 0: the default
    // The depth expected when `bits` is 0. Rows that ask for a depth leave it 0, and the test does
    // not read it for them.
    int defaultBits;
};

// The default rows fix the depth the host picks by itself: 1 for bilevel, 8 for grey and palette,
// 24 for RGB. The names become parts of the test names, so they must be unique and hold only
// letters, digits and underscores.
const SaveCase SAVE_CASES[] = {
    {"PbmDefault", Kind::Bilevel, "pbm", 0, 1},
    {"PbmTo8", Kind::Bilevel, "pbm", 8, 0},
    {"PbmTo24", Kind::Bilevel, "pbm", 24, 0},
    {"BilevelPngTo1", Kind::Bilevel, "png", 1, 0},
    {"PgmDefault", Kind::Grey, "pgm", 0, 8},
    {"PgmTo1", Kind::Grey, "pgm", 1, 0},
    {"PgmTo24", Kind::Grey, "pgm", 24, 0},
    {"GreyPngTo8", Kind::Grey, "png", 8, 0},
    {"PalettePngDefault", Kind::Palette, "png", 0, 8},
    {"PalettePngTo1", Kind::Palette, "png", 1, 0},
    {"PalettePngTo24", Kind::Palette, "png", 24, 0},
    {"PpmDefault", Kind::Rgb, "ppm", 0, 24},
    {"PpmTo8", Kind::Rgb, "ppm", 8, 0},
    {"PpmTo1", Kind::Rgb, "ppm", 1, 0},
    {"RgbPngTo24", Kind::Rgb, "png", 24, 0},
};

// GoogleTest finds this through the type's namespace and prints the case's name in messages, where
// it would otherwise dump the bytes of the struct.
void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.name; }

class HostSave : public ::testing::TestWithParam<SaveCase> {};

TEST_P(HostSave, RoundTripKeepsTheConvertedPixels) {
    const SaveCase& c = GetParam();
    // Only the PNG rows are skipped, so the PNM rows still run in a build without libpng.
    if (std::string(c.extension) == "png" && !pngAvailable()) GTEST_SKIP() << "no PNG in this build";
    TempDir dir;
    // Each kind gets a seed of its own, 31 to 34 in the order of the enum.
    const Source source = makeSource(c.kind, 31 + static_cast<uint32_t>(c.kind));
    const std::string in = dir.path(std::string("in.") + c.extension);
    ASSERT_TRUE(writeSource(source, in));
    // The raw value goes in, so a 0 leaves the choice of depth to the host. The depth worked out
    // below serves the expectations only.
    const HostRun saved = runSave(in, dir.path("out.psd"), c.bits);
    ASSERT_EQ(saved.status, HOST_EXIT_OK) << saved.err;
    // An ordinary save must be silent on the error stream. The test of the alpha channel below
    // shows a successful save that is not.
    EXPECT_EQ(saved.err, "");
    const int bits = c.bits ? c.bits : c.defaultBits;

    // The header is checked apart from the pixels, because a grey picture stored as RGB, for
    // instance, would load back with the same pixels and pass the comparison at the end.
    const PsdFacts facts = psdFacts(readFile(dir.path("out.psd")));
    EXPECT_EQ(facts.mode, expectedMode(c.kind, bits));
    EXPECT_EQ(facts.channels, bits == 24 ? 3 : 1);
    // The depth is counted per channel: 24 bits per pixel are three channels of 8.
    EXPECT_EQ(facts.depth, bits == 1 ? 1 : 8);
    EXPECT_EQ(facts.columns, W);
    EXPECT_EQ(facts.rows, H);

    // The way back goes through PAM and the same RGBA reader for every kind, so one comparison
    // serves them all.
    const HostRun loaded = runLoad(dir.path("out.psd"), dir.path("back.pam"));
    ASSERT_EQ(loaded.status, HOST_EXIT_OK) << loaded.err;
    RgbaPicture back;
    std::string error;
    ASSERT_TRUE(readRgbaPicture(dir.path("back.pam"), back, error)) << error;
    // With the size settled first, a mismatch below can only mean different pixels, not a
    // different shape.
    ASSERT_EQ(back.width, W);
    ASSERT_EQ(back.height, H);
    EXPECT_TRUE(back.rgba == expectedPixels(source, bits));
}

// The function turns a row into the end of the test's name, such as PbmDefault, so a single row
// can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(KindsAndDepths, HostSave, ::testing::ValuesIn(SAVE_CASES),
                         [](const ::testing::TestParamInfo<SaveCase>& i) { return std::string(i.param.name); });

TEST(HostSaveConversions, GreyRampPaletteIsSavedAsGreyscale) {
    if (!pngAvailable()) GTEST_SKIP() << "no PNG in this build";
    TempDir dir;
    Bytes ramp, indices;
    // Entry i is the grey i, so an index is at the same time the sample it stands for, and the
    // loop at the end can compare the loaded greys with the indices directly.
    for (int i = 0; i < 256; ++i) ramp.insert(ramp.end(), {uint8_t(i), uint8_t(i), uint8_t(i)});
    // Since 37 is odd, the products modulo 256 do not repeat within 256 steps: the 133 pixels have
    // 133 different indices.
    for (uint32_t i = 0; i < W * H; ++i) indices.push_back(static_cast<uint8_t>(i * 37));
    ASSERT_TRUE(writePngPalette(dir.path("in.png"), W, H, indices, ramp));
    const HostRun run = runSave(dir.path("in.png"), dir.path("out.psd"));
    ASSERT_EQ(run.status, HOST_EXIT_OK) << run.err;
    // Mode 1, not the 2 that a palette picture gets otherwise. This is the exception to
    // expectedMode, and it depends on the palette's contents.
    EXPECT_EQ(psdFacts(readFile(dir.path("out.psd"))).mode, 1);
    ASSERT_EQ(runLoad(dir.path("out.psd"), dir.path("back.pgm")).status, HOST_EXIT_OK);
    RgbaPicture back;
    std::string error;
    ASSERT_TRUE(readRgbaPicture(dir.path("back.pgm"), back, error)) << error;
    // Only red is compared, since the file came back as PGM and has one sample per pixel.
    for (uint32_t i = 0; i < W * H; ++i) ASSERT_EQ(back.rgba[4 * i], indices[i]) << i;
}

TEST(HostSaveConversions, PgmMaxvalIsScaledTo255) {
    TempDir dir;
    Bytes grey;
    // The pixels run through all sixteen samples that a maxval of 15 allows.
    for (uint32_t i = 0; i < W * H; ++i) grey.push_back(static_cast<uint8_t>(i % 16));
    writeFile(dir.path("in.pgm"), pgmBytes(W, H, grey, 15));
    ASSERT_EQ(runSave(dir.path("in.pgm"), dir.path("out.psd")).status, HOST_EXIT_OK);
    ASSERT_EQ(runLoad(dir.path("out.psd"), dir.path("back.pgm")).status, HOST_EXIT_OK);
    RgbaPicture back;
    std::string error;
    ASSERT_TRUE(readRgbaPicture(dir.path("back.pgm"), back, error)) << error;
    // Scaling from 15 to 255 is a factor of exactly 17, so no rounding is involved: 5 becomes 85
    // and 15 becomes 255.
    for (uint32_t i = 0; i < W * H; ++i) ASSERT_EQ(back.rgba[4 * i], grey[i] * 17) << i;
}

TEST(HostSaveConversions, PlainPnmIsRead) {
    // The texts also cover the freedoms of the plain formats: a comment line, bits with and
    // without spaces between them, and double spaces. In PBM a 1 is black, so "1 0 1" is black,
    // white, black. The PGM has a maxval of 15, which makes its 5 come back as 85.
    const struct {
        const char* name;
        const char* text;
        Bytes rgb;  // the pixels
    } cases[] = {
        {"in.pbm", "P1\n# plain\n3 2\n1 0 1\n011\n", {0, 0, 0, 255, 255, 255, 0, 0, 0, 255, 255, 255, 0, 0, 0, 0, 0, 0}},
        {"in.pgm", "P2\n3 1\n15\n0 15 5\n", {0, 0, 0, 255, 255, 255, 85, 85, 85}},
        {"in.ppm", "P3\n2 1\n255\n255 0 0  10 20 30\n", {255, 0, 0, 10, 20, 30}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string text = c.text;
        writeFile(dir.path(c.name), Bytes(text.begin(), text.end()));
        // Saving at 24 bits gives three channels for each of the formats, so the expected pixels
        // can be written as RGB triples throughout.
        ASSERT_EQ(runSave(dir.path(c.name), dir.path("out.psd"), 24).status, HOST_EXIT_OK);
        ASSERT_EQ(runLoad(dir.path("out.psd"), dir.path("back.ppm")).status, HOST_EXIT_OK);
        RgbaPicture back;
        std::string error;
        ASSERT_TRUE(readRgbaPicture(dir.path("back.ppm"), back, error)) << error;
        // The pixel counts must agree before the loop, which indexes both buffers by the expected
        // count. One has four bytes per pixel, the other three.
        ASSERT_EQ(back.rgba.size() / 4, c.rgb.size() / 3);
        for (size_t i = 0; i < c.rgb.size() / 3; ++i) {
            for (int k = 0; k < 3; ++k) EXPECT_EQ(back.rgba[4 * i + k], c.rgb[3 * i + k]) << i;
        }
    }
}

TEST(HostSaveConversions, AlphaIsLeftOutWithANote) {
    if (!pngAvailable()) GTEST_SKIP() << "no PNG in this build";
    TempDir dir;
    // The alpha bytes are noise too, so nearly every pixel would change if the host blended the
    // colours with a background.
    const Bytes rgba = noiseBytes(W * H * 4, 5);
    ASSERT_TRUE(writePngSamples(dir.path("in.png"), W, H, 4, rgba));
    const HostRun run = runSave(dir.path("in.png"), dir.path("out.psd"));
    ASSERT_EQ(run.status, HOST_EXIT_OK) << run.err;
    // The save succeeds, yet says on the error stream that something was dropped.
    EXPECT_NE(run.err.find("the alpha channel of"), std::string::npos) << run.err;
    EXPECT_EQ(psdFacts(readFile(dir.path("out.psd"))).mode, 3);
    ASSERT_EQ(runLoad(dir.path("out.psd"), dir.path("back.ppm")).status, HOST_EXIT_OK);
    RgbaPicture back;
    std::string error;
    ASSERT_TRUE(readRgbaPicture(dir.path("back.ppm"), back, error)) << error;
    for (uint32_t i = 0; i < W * H; ++i) {
        // Only the three colours are compared, and they must be exactly those of the file.
        for (int c = 0; c < 3; ++c) ASSERT_EQ(back.rgba[4 * i + c], rgba[4 * i + c]) << i;
    }
}

// ---- refusals ----

// An interlaced PNG gives the PSD file of the same picture not interlaced,
// whatever its size against the seven passes (1 x 1 has pixels in the
// first pass only; a width under 5 leaves passes without columns).
TEST(HostSaveConversions, InterlacedPngSavesAsThePlainOne) {
    if (!pngAvailable()) GTEST_SKIP() << "no PNG in this build";
    // The colour types are PNG's own numbers: 0 grey, 2 RGB, 3 palette. The last field is the bit
    // depth times the channels and gives the row length.
    const struct {
        const char* name;
        int bitDepth, colorType;
        int bitsPerRowPixel;
    } kinds[] = {{"bilevel", 1, 0, 1}, {"grey", 8, 0, 8}, {"palette", 8, 3, 8}, {"rgb", 8, 2, 24}};
    // With 2 x 9 the passes that start at column 2 or 4 are empty, and with 4 x 3 the pass that
    // starts at row 4 has no rows either.
    const uint32_t sizes[][2] = {{1, 1}, {2, 9}, {4, 3}, {13, 11}, {300, 41}};
    const Bytes palette = {0, 0, 0, 250, 20, 20, 30, 200, 90, 128, 128, 128, 255, 255, 255};
    TempDir dir;
    for (const auto& k : kinds) {
        for (const auto& size : sizes) {
            const uint32_t w = size[0], h = size[1];
            SCOPED_TRACE(std::string(k.name) + " " + std::to_string(w) + " x " + std::to_string(h));
            // Rounded up to whole bytes: 13 bilevel pixels take 2 bytes, 13 RGB pixels (312 bits)
            // take 39.
            const size_t rowBytes = (size_t(w) * k.bitsPerRowPixel + 7) / 8;
            Bytes rows = noiseBytes(rowBytes * h, w * 31 + h);
            for (uint32_t y = 0; y < h; ++y) {
                uint8_t* row = &rows[y * rowBytes];
                if (k.colorType == 3) {
                    // The palette has five entries, so noise is brought down to indices 0 to 4.
                    for (size_t i = 0; i < rowBytes; ++i) row[i] %= 5;
                }
                // Clears the bits behind the last pixel, which an interlaced copy has no place
                // for. For a width of 13, 0xFF00 >> 5 leaves 0xF8 in the low byte, five pixels
                // kept. The test of w % 8 is needed because a shift by 0 would give the mask 0 and
                // erase eight real pixels.
                if (k.bitDepth == 1 && w % 8) row[rowBytes - 1] &= static_cast<uint8_t>(0xFF00 >> (w % 8));
            }
            ASSERT_TRUE(writePngRows(dir.path("plain.png"), w, h, k.bitDepth, k.colorType, false, rows, palette));
            ASSERT_TRUE(writePngRows(dir.path("adam7.png"), w, h, k.bitDepth, k.colorType, true, rows, palette));
            // Each picture is saved at its default depth and at 24 bits, where the host writes
            // three channels from it.
            for (int bits : {0, 24}) {
                const HostRun plain = runSave(dir.path("plain.png"), dir.path("plain.psd"), bits);
                const HostRun adam7 = runSave(dir.path("adam7.png"), dir.path("adam7.psd"), bits);
                ASSERT_EQ(plain.status, HOST_EXIT_OK) << plain.err;
                ASSERT_EQ(adam7.status, HOST_EXIT_OK) << adam7.err;
                // Whole files are compared, so nothing in the PSD may depend on the interlacing or
                // on the input's name.
                EXPECT_EQ(readFile(dir.path("adam7.psd")), readFile(dir.path("plain.psd"))) << "bits " << bits;
            }
        }
    }
}

#if !defined(_WIN32)
// The temporary folder for the duration of a scope.
class TemporaryFolderSetting {
public:
    explicit TemporaryFolderSetting(const std::string& dir) {
        const char* old = std::getenv("TMPDIR");
        had_ = old != nullptr;
        // The text is copied before setenv runs, because the pointer from getenv may no longer be
        // valid afterwards.
        if (had_) old_ = old;
        setenv("TMPDIR", dir.c_str(), 1);
    }
    // The environment belongs to the whole test program, so later tests would inherit the folder
    // if it were not put back. A variable that was unset is removed again, which is not the same
    // as setting it to an empty text.
    ~TemporaryFolderSetting() {
        if (had_) {
            setenv("TMPDIR", old_.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }

private:
    bool had_ = false;
    std::string old_;
};

// A PNG saved at 24 bits is read once per channel: its rows are kept in a
// temporary file, or decoded again when none can be made; both give the
// PSD file of the same picture as PPM. An interlaced PNG needs the file.
TEST(HostSaveConversions, PngReadOncePerChannelWithOrWithoutATemporaryFile) {
    if (!pngAvailable()) GTEST_SKIP() << "no PNG in this build";
    TempDir dir;
    const uint32_t w = 300, h = 41;
    const Bytes rgb = noiseBytes(w * h * 3, 17);
    writeFile(dir.path("in.ppm"), ppmBytes(w, h, rgb));
    ASSERT_TRUE(writePngRows(dir.path("in.png"), w, h, 8, 2, false, rgb, {}));
    ASSERT_TRUE(writePngRows(dir.path("adam7.png"), w, h, 8, 2, true, rgb, {}));
    ASSERT_EQ(runSave(dir.path("in.ppm"), dir.path("ppm.psd"), 24).status, HOST_EXIT_OK);
    // The PPM route is the yardstick: both PNG routes below must give these very bytes.
    const Bytes want = readFile(dir.path("ppm.psd"));
    const HostRun kept = runSave(dir.path("in.png"), dir.path("kept.psd"), 24);
    ASSERT_EQ(kept.status, HOST_EXIT_OK) << kept.err;
    EXPECT_EQ(readFile(dir.path("kept.psd")), want);

    // The folder is never created, so from here to the end of the test no temporary file can be
    // made in it. The first PNG save has to come before this line to run with the normal folder.
    TemporaryFolderSetting nowhere(dir.path("absent"));
    const HostRun again = runSave(dir.path("in.png"), dir.path("again.psd"), 24);
    ASSERT_EQ(again.status, HOST_EXIT_OK) << again.err;
    EXPECT_EQ(readFile(dir.path("again.psd")), want);
    const HostRun interlaced = runSave(dir.path("adam7.png"), dir.path("adam7.psd"), 24);
    // The interlaced save must fail rather than write a wrong picture, with the system's reason in
    // the message and no PSD file behind it.
    EXPECT_EQ(interlaced.status, HOST_EXIT_FAILED);
    EXPECT_NE(interlaced.err.find("cannot read the interlaced PNG"), std::string::npos) << interlaced.err;
    EXPECT_NE(interlaced.err.find("No such file or directory"), std::string::npos) << interlaced.err;
    EXPECT_FALSE(fileExists(dir.path("adam7.psd")));
}
#endif

TEST(HostSaveErrors, UnsupportedDepthLeavesNoFile) {
    TempDir dir;
    writeFile(dir.path("in.ppm"), ppmBytes(W, H, noiseBytes(W * H * 3, 1)));
    for (const char* bits : {"4", "2", "32"}) {
        SCOPED_TRACE(bits);
        // The depth goes through the real command line as text, so the parsing of --bits is part
        // of the test.
        const HostRun run = runCommandLine({"save", dir.path("in.ppm"), dir.path("out.psd"), "--bits", bits});
        EXPECT_EQ(run.status, HOST_EXIT_FAILED);
        EXPECT_NE(run.err.find("FLT_ERR_DEPTH (-27): The bits per pixel are not supported."), std::string::npos)
            << run.err;
        EXPECT_FALSE(fileExists(dir.path("out.psd")));
    }
    // A file already there is left as it was.
    writeFile(dir.path("kept.psd"), Bytes{1, 2, 3});
    // The target keeps its three bytes only if the refusal comes before anything replaces it.
    EXPECT_EQ(runSave(dir.path("in.ppm"), dir.path("kept.psd"), 4).status, HOST_EXIT_FAILED);
    EXPECT_EQ(readFile(dir.path("kept.psd")), (Bytes{1, 2, 3}));
}

TEST(HostSaveErrors, UnreadablePictures) {
    TempDir dir;
    // A 4 x 4 RGB picture needs 48 sample bytes. Cutting 10 off the end leaves the header whole
    // and 38 samples, so the error appears while reading samples, not while recognising the file.
    Bytes cut = ppmBytes(4, 4, Bytes(48, 7));
    cut.resize(cut.size() - 10);
    writeFile(dir.path("cut.ppm"), cut);
    writeFile(dir.path("text.ppm"), Bytes{'h', 'e', 'l', 'l', 'o'});
    const struct {
        std::string path;
        const char* message;
    } cases[] = {
        {dir.path("absent.ppm"), "cannot open"},
        {dir.path("cut.ppm"), "the picture's samples end early"},
        {dir.path("text.ppm"), "not a PNG or PNM picture"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const HostRun run = runSave(c.path, dir.path("out.psd"));
        EXPECT_EQ(run.status, HOST_EXIT_FAILED);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        // The cases share one target path, and it must be absent after each of them, including the
        // cut picture whose header was readable.
        EXPECT_FALSE(fileExists(dir.path("out.psd")));
    }
}

TEST(HostSaveErrors, DamagedPng) {
    if (!pngAvailable()) GTEST_SKIP() << "no PNG in this build";
    TempDir dir;
    ASSERT_TRUE(writePngSamples(dir.path("in.png"), W, H, 3, noiseBytes(W * H * 3, 2)));
    Bytes png = readFile(dir.path("in.png"));
    // Half the file still has its signature and header, so the host takes it for a PNG and fails
    // later, in the decoding.
    png.resize(png.size() / 2);
    writeFile(dir.path("cut.png"), png);
    png[16] = 0;  // width 0 in the header
    writeFile(dir.path("bad.png"), png);
    for (const char* name : {"cut.png", "bad.png"}) {
        SCOPED_TRACE(name);
        const HostRun run = runSave(dir.path(name), dir.path("out.psd"));
        EXPECT_EQ(run.status, HOST_EXIT_FAILED);
        EXPECT_NE(run.err.find("cannot read PNG"), std::string::npos) << run.err;
        EXPECT_FALSE(fileExists(dir.path("out.psd")));
    }
}

TEST(HostSaveErrors, FileThatCannotBeCreated) {
    TempDir dir;
    writeFile(dir.path("in.pgm"), pgmBytes(W, H, Bytes(W * H, 9)));
    // The input is sound and only the target's folder is missing, so the error can come from
    // nothing but the output.
    const HostRun run = runSave(dir.path("in.pgm"), dir.path("no-such-folder") + "/out.psd");
    EXPECT_EQ(run.status, HOST_EXIT_FAILED);
    // Named with the system's reason before the module runs.
    EXPECT_NE(run.err.find("cannot create " + dir.path("no-such-folder") + "/out.psd: No such file or directory"),
              std::string::npos)
        << run.err;
}

// A save onto a full disk fails where the user sees it: exit status 1, the
// target named with the system's reason and the module's write failure, no
// "saved" line, and no cut-short file left.
TEST(HostSaveErrors, FullDiskIsAWriteFailure) {
    SmallFilesystem disk("64k");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a 64 KiB tmpfs (" << disk.why() << "); run as root to test a full disk";
    TempDir dir;
    constexpr uint32_t side = 200;  // noise does not pack: about 120 KB of PSD
    // The input lies in the ordinary temporary folder. Only the output meets the limit: 120000
    // sample bytes against 65536.
    writeFile(dir.path("in.ppm"), ppmBytes(side, side, noiseBytes(side * side * 3, 4)));
    const HostRun run = runSave(dir.path("in.ppm"), disk.path("out.psd"));
    EXPECT_EQ(run.status, HOST_EXIT_FAILED);
    EXPECT_NE(run.err.find("cannot write " + disk.path("out.psd") + ": No space left on device; FLT_ERR_WRITE (-5)"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.out.find("saved"), std::string::npos) << run.out;
    EXPECT_FALSE(fileExists(disk.path("out.psd")));
}

// The files written in the system's temporary folder first (an input that
// cannot be read twice, a PSD file bound for a device) name that folder
// when it is full, not the device or the input.
TEST(HostSaveErrors, FullTemporaryFolderIsNamed) {
    SmallFilesystem disk("64k");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a 64 KiB tmpfs (" << disk.why() << "); run as root to test a full disk";
#if defined(__linux__)
    // Dropping the last two characters, "/x", leaves the folder itself, written as the messages
    // are expected to show it.
    const std::string folder = disk.path("x").substr(0, disk.path("x").size() - 2);
    TempDir dir;  // made before the temporary folder moves to the small disk
    // TMPDIR points to the small disk until the test ends, however it ends.
    struct TemporaryFolderFor {
        const char* before = std::getenv("TMPDIR");
        // The members are set in the order they are declared and before the constructor's body:
        // the old value is read, then copied, and only then replaced.
        std::string kept = before ? before : "";
        explicit TemporaryFolderFor(const std::string& folder) { setenv("TMPDIR", folder.c_str(), 1); }
        // Here `before` only tells whether the variable was set; the text to restore comes from
        // the copy.
        ~TemporaryFolderFor() { before ? setenv("TMPDIR", kept.c_str(), 1) : unsetenv("TMPDIR"); }
    } temporaryFolder(folder);
    constexpr uint32_t side = 200;  // noise: some 120 KB as PPM and as PSD
    const Bytes picture = ppmBytes(side, side, noiseBytes(side * side * 3, 5));
    writeFile(dir.path("in.ppm"), picture);
    // The null device itself accepts any amount of data, so a "no space" error can only come from
    // the temporary folder.
    HostRun run = runSave(dir.path("in.ppm"), "/dev/null");
    EXPECT_EQ(run.status, HOST_EXIT_FAILED);
    EXPECT_NE(run.err.find("cannot write a temporary file in " + folder + " (for /dev/null): No space left on device"),
              std::string::npos)
        << run.err;

    // A FIFO is copied to the temporary folder before the save reads it.
    ASSERT_EQ(mkfifo(dir.path("fifo").c_str(), 0600), 0);
    void (*pipeAction)(int) = std::signal(SIGPIPE, SIG_IGN);  // the host stops reading: the writer's write fails
    // Opening a FIFO for writing waits until a reader opens it, so the writer needs a thread of
    // its own beside the save.
    std::thread writer([&] {
        const int fd = open(dir.path("fifo").c_str(), O_WRONLY);
        if (fd < 0) return;
        for (size_t at = 0; at < picture.size();) {
            // A write to a pipe may take only part of the data, so the loop goes on from where it
            // stopped. It ends early when the host has closed its side.
            const ssize_t n = write(fd, picture.data() + at, picture.size() - at);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        close(fd);
    });
    run = runSave(dir.path("fifo"), dir.path("out.psd"));
    // The thread must end before the signal's old action returns. A late write to the closed pipe
    // could otherwise raise SIGPIPE and end the test program.
    writer.join();
    std::signal(SIGPIPE, pipeAction);
    EXPECT_EQ(run.status, HOST_EXIT_FAILED);
    EXPECT_NE(run.err.find("cannot copy " + dir.path("fifo") + " to a temporary file in " + folder +
                           ": No space left on device"),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(fileExists(dir.path("out.psd")));
#endif
}

TEST(HostSaveErrors, PngWithoutLibpng) {
    // The reverse of the other skips: this test runs only in a build without PNG.
    if (pngAvailable()) GTEST_SKIP() << "this build has PNG";
    TempDir dir;
    // Any PNG signature: the host stops before decoding it.
    writeFile(dir.path("in.png"), Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13});
    const HostRun run = runSave(dir.path("in.png"), dir.path("out.psd"));
    EXPECT_EQ(run.status, HOST_EXIT_FAILED);
    EXPECT_NE(run.err.find("PNG support is not built into this psdhost"), std::string::npos) << run.err;
    EXPECT_FALSE(fileExists(dir.path("out.psd")));
}

// ---- the demo ----

TEST(HostDemo, EveryRoundTripMatches) {
    TempDir dir;
    // The folder is not made beforehand, so the demo has to create it.
    const HostRun run = runCommandLine({"demo", dir.path("demo")});
    ASSERT_EQ(run.status, HOST_EXIT_OK) << run.err << run.out;
    // A build without PNG has one round trip fewer, so the expected count follows the build.
    const std::string summary = pngAvailable() ? "demo: 4 of 4 round trips match" : "demo: 3 of 3 round trips match";
    EXPECT_NE(run.out.find(summary), std::string::npos) << run.out;
    EXPECT_TRUE(fileExists(dir.path("demo") + "/demo-rgb.psd"));
    // Mode 0 shows that the demo's bitmap was stored with one bit per pixel, not widened to grey.
    EXPECT_EQ(psdFacts(readFile(dir.path("demo") + "/demo-bitmap.psd")).mode, 0);
}

}  // namespace
