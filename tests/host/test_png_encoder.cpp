// The host's threaded PNG encoder: pixels through libpng and peer readers,
// the file's structure chunk by chunk, the zlib stream through inflate,
// strip boundaries, levels, thread counts, failing sinks and misuse.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/png_encoder.h"
#include "test_support.h"

namespace {

// A pixel format and a width. The height is left out because the tests work it out from the
// encoder's strip size.
struct Shape {
    const char* name;
    PngColour colour;
    int bitDepth;
    uint32_t width;
};

// Grey and palette pictures both have one sample per pixel. For palettes that sample is an index.
int channelsOf(PngColour c) {
    return c == PngColour::Rgb ? 3 : c == PngColour::GreyAlpha ? 2 : c == PngColour::Rgba ? 4 : 1;
}

// One-bit rows are packed and rounded up to whole bytes: 1001 pixels take 126. The others have one
// byte per sample, so 1001 RGB pixels take 3003.
size_t rowBytesOf(const Shape& s) {
    return s.bitDepth == 1 ? (s.width + 7) / 8 : size_t(s.width) * channelsOf(s.colour);
}

// Three strips and one row: both boundaries inside the picture.
uint32_t heightOver3Strips(const Shape& s) { return 2 * PngEncoder::rowsPerStrip(rowBytesOf(s)) + 1; }

// Takes the left, upper and upper-left bytes and returns the one nearest to a + b - c. Ties go to
// a, then b, and the order of the comparisons must stay so to match PNG's filter. For 10, 20 and
// 12 the estimate is 18, the distances are 8, 2 and 6, and the result is 20.
uint8_t paethPredict(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// A picture whose rows, in turn, each suit one filter best: noise, zeros
// (None), a ramp (Sub), a copy of the row above (Up), the average of left
// and above (Average), the Paeth prediction (Paeth).
struct Picture {
    PngEncoderOptions options;
    size_t rowBytes = 0;
    std::vector<uint8_t> pixels;
    // `options.palette` points into this vector. Moving a Picture keeps the buffer and the pointer
    // valid, but in a copy the pointer still refers to the original's palette, so the original has
    // to outlive the copy.
    std::vector<uint8_t> palette;

    const uint8_t* row(uint32_t y) const { return pixels.data() + y * rowBytes; }
};

// The generator starts from a fixed seed, and neither the level nor the thread count touches the
// pixels. Two calls that differ only in those give the same picture, which the comparisons between
// levels and between thread counts rely on.
Picture makePicture(const Shape& s, uint32_t height, int level, unsigned threads, uint32_t seed = 1) {
    Picture p;
    p.options.width = s.width;
    p.options.height = height;
    p.options.colour = s.colour;
    p.options.bitDepth = s.bitDepth;
    p.options.level = level;
    p.options.threads = threads;
    p.rowBytes = rowBytesOf(s);
    p.pixels.resize(p.rowBytes * height);
    std::mt19937 random(seed);
    const size_t n = p.rowBytes;
    if (s.colour == PngColour::Palette) {
        // The palette's size follows from the width: 2 entries for a width of 1, 58 for 257.
        // Indices are drawn below that number, so they are valid.
        const int entries = 1 + static_cast<int>(s.width % 200);
        for (int i = 0; i < entries * 3; ++i) p.palette.push_back(static_cast<uint8_t>(random()));
        // The pointer is taken only after the last push_back, since a growing vector may move its
        // data.
        p.options.palette = p.palette.data();
        p.options.paletteSize = entries;
        for (uint8_t& v : p.pixels) v = static_cast<uint8_t>(random() % entries);
        return p;
    }
    // Noise fills the unused bits of the last byte too. The encoder has to clear them, and
    // expectedRgba does not look at them.
    if (s.bitDepth == 1) {
        for (uint8_t& v : p.pixels) v = static_cast<uint8_t>(random());
        return p;
    }
    // The filters look back one whole pixel, not one byte, so this is the distance to the left
    // neighbour: 3 bytes for RGB.
    const size_t bpp = channelsOf(s.colour);
    std::vector<uint8_t> zeros(n, 0);
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* x = p.pixels.data() + y * n;
        // The row above the first counts as zeros, as the PNG filters define it.
        const uint8_t* up = y ? x - n : zeros.data();
        for (size_t i = 0; i < n; ++i) {
            const int a = i >= bpp ? x[i - bpp] : 0;
            const int c = i >= bpp ? up[i - bpp] : 0;
            switch (y % 6) {
                case 0: x[i] = static_cast<uint8_t>(random()); break;
                case 1: x[i] = 0; break;
                // Steps of 7 per byte make the difference to the left pixel constant, 21 in an RGB
                // row, so Sub leaves the same value nearly everywhere.
                case 2: x[i] = static_cast<uint8_t>(i * 7 + y); break;
                case 3: x[i] = up[i]; break;
                // The first pixel has no left neighbour and is noise. From there on each byte is
                // its own Average prediction, so that filter leaves zeros.
                case 4: x[i] = static_cast<uint8_t>(i < bpp ? random() : (a + up[i]) >> 1); break;
                default: x[i] = i < bpp ? static_cast<uint8_t>(random()) : paethPredict(a, up[i], c); break;
            }
        }
    }
    return p;
}

// The picture's pixels as 8-bit RGBA, the way a reader converts them.
std::vector<uint8_t> expectedRgba(const Picture& p) {
    std::vector<uint8_t> out;
    const uint32_t w = p.options.width;
    out.reserve(size_t(w) * p.options.height * 4);
    for (uint32_t y = 0; y < p.options.height; ++y) {
        const uint8_t* r = p.row(y);
        for (uint32_t x = 0; x < w; ++x) {
            // Colour types without alpha keep the 255 set here.
            uint8_t px[4] = {0, 0, 0, 255};
            switch (p.options.colour) {
                case PngColour::Grey:
                    // The leftmost pixel is the highest bit, and a 1 is white: x = 10 reads byte 1
                    // shifted right by 5.
                    px[0] = px[1] = px[2] =
                        p.options.bitDepth == 1 ? ((r[x / 8] >> (7 - x % 8)) & 1 ? 255 : 0) : r[x];
                    break;
                case PngColour::Rgb: std::memcpy(px, r + 3 * x, 3); break;
                case PngColour::Palette: std::memcpy(px, p.palette.data() + 3 * r[x], 3); break;
                case PngColour::GreyAlpha:
                    px[0] = px[1] = px[2] = r[2 * x];
                    px[3] = r[2 * x + 1];
                    break;
                case PngColour::Rgba: std::memcpy(px, r + 4 * x, 4); break;
            }
            out.insert(out.end(), px, px + 4);
        }
    }
    return out;
}

// Encodes into memory; the file, or "" with the encoder's error.
struct Encoded {
    bool ok = false;
    std::vector<uint8_t> file;
    std::string error;
};

// Runs the calls in the order the encoder needs: open, each row from top to bottom, finish. The
// first failure stops the rest, because each step asks `ok` before it calls.
Encoded encode(const Picture& p) {
    Encoded e;
    PngEncoder encoder;
    // Appends each piece to the file as it arrives and never fails, so any failure in this helper
    // comes from the encoder itself.
    auto sink = [&e](const uint8_t* data, size_t size) {
        e.file.insert(e.file.end(), data, data + size);
        return true;
    };
    e.ok = encoder.open(p.options, sink);
    for (uint32_t y = 0; e.ok && y < p.options.height; ++y) e.ok = encoder.writeRow(p.row(y));
    e.ok = e.ok && encoder.finish();
    // The encoder is destroyed on return, so its message is copied out now.
    e.error = encoder.error();
    return e;
}

// An independent reader built on libpng's simplified interface. An empty result means failure,
// which is unambiguous because no picture here has zero pixels.
std::vector<uint8_t> decodeWithLibpng(const std::vector<uint8_t>& file, std::string& error) {
    png_image image{};
    // libpng refuses the structure if this field is not set first.
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) {
        error = image.message;
        return {};
    }
    // The format is chosen after the header has been read, since that step fills in the file's own
    // format. The buffer size below is worked out from it, so the order matters.
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means rows without gaps, the same layout as expectedRgba gives.
    if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
        error = image.message;
        return {};
    }
    return rgba;
}

// PNG stores its numbers with the highest byte first. The bytes are widened before the shift
// because a promoted int could overflow at 24 bits.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Walks the chunks (checking each CRC and their order), inflates the IDAT
// data with zlib (which checks the Adler-32) and returns the filter type of
// every row.
std::vector<uint8_t> filterTypes(const std::vector<uint8_t>& file, const Picture& p) {
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    EXPECT_GE(file.size(), 8u);
    EXPECT_EQ(0, std::memcmp(file.data(), signature, 8));
    std::vector<std::string> order;
    std::vector<uint8_t> idat;
    size_t at = 8;
    // A chunk is 12 bytes besides its data: 4 of length, 4 of type and 4 of CRC. The walk starts
    // after the 8-byte signature.
    while (at + 12 <= file.size()) {
        const uint32_t length = be32(&file[at]);
        EXPECT_LE(at + 12 + length, file.size());
        // An EXPECT only records the failure, so this return is what keeps a wrong length from
        // sending the reads below past the end.
        if (at + 12 + length > file.size()) return {};
        const std::string type(reinterpret_cast<const char*>(&file[at + 4]), 4);
        // The CRC covers the type and the data but not the length, hence the start at byte 4 and
        // the 4 extra bytes.
        const uint32_t crc = static_cast<uint32_t>(crc32(0, &file[at + 4], length + 4));
        EXPECT_EQ(crc, be32(&file[at + 8 + length])) << type << " chunk at " << at;
        if (type == "IHDR") {
            EXPECT_EQ(13u, length);
            EXPECT_EQ(p.options.width, be32(&file[at + 8]));
            EXPECT_EQ(p.options.height, be32(&file[at + 12]));
            EXPECT_EQ(p.options.bitDepth, file[at + 16]);
            // This holds only while the enum's values are PNG's colour type numbers.
            EXPECT_EQ(static_cast<int>(p.options.colour), file[at + 17]);
        }
        if (type == "IDAT") idat.insert(idat.end(), &file[at + 8], &file[at + 8 + length]);
        // Neighbouring chunks of one type count once, so any number of IDAT chunks passes. An IDAT
        // run broken by another chunk would appear twice and fail the comparison below.
        if (order.empty() || order.back() != type) order.push_back(type);
        at += 12 + length;
    }
    EXPECT_EQ(file.size(), at) << "bytes after the last chunk";
    std::vector<std::string> expected = {"IHDR", "IDAT", "IEND"};
    if (p.options.colour == PngColour::Palette) expected.insert(expected.begin() + 1, "PLTE");
    EXPECT_EQ(expected, order);

    // Each row is preceded by one byte with its filter type.
    const size_t stride = p.rowBytes + 1;
    // One byte more than the picture needs, so a stream that is too long shows in total_out
    // instead of ending exactly at the buffer's end.
    std::vector<uint8_t> raw(stride * p.options.height + 1);
    z_stream zs{};
    EXPECT_EQ(Z_OK, inflateInit(&zs));
    zs.next_in = idat.data();
    zs.avail_in = static_cast<uInt>(idat.size());
    zs.next_out = raw.data();
    zs.avail_out = static_cast<uInt>(raw.size());
    // One call has the whole input and enough room, so anything but Z_STREAM_END means a damaged,
    // cut or overlong stream.
    const int r = inflate(&zs, Z_FINISH);
    EXPECT_EQ(Z_STREAM_END, r) << (zs.msg ? zs.msg : "");
    EXPECT_EQ(0u, zs.avail_in) << "bytes after the zlib stream";
    EXPECT_EQ(stride * p.options.height, zs.total_out);
    inflateEnd(&zs);
    std::vector<uint8_t> types;
    for (uint32_t y = 0; y < p.options.height; ++y) types.push_back(raw[y * stride]);
    return types;
}

// ---- every colour type, width, level and thread count

const Shape kShapes[] = {
    {"grey_w1", PngColour::Grey, 8, 1},           {"grey_w5", PngColour::Grey, 8, 5},
    {"grey_w333", PngColour::Grey, 8, 333},       {"rgb_w1", PngColour::Rgb, 8, 1},
    {"rgb_w3", PngColour::Rgb, 8, 3},             {"rgb_w1001", PngColour::Rgb, 8, 1001},
    {"palette_w1", PngColour::Palette, 8, 1},     {"palette_w257", PngColour::Palette, 8, 257},
    {"greyalpha_w7", PngColour::GreyAlpha, 8, 7}, {"rgba_w1", PngColour::Rgba, 8, 1},
    {"rgba_w99", PngColour::Rgba, 8, 99},         {"bits_w1", PngColour::Grey, 1, 1},
    {"bits_w7", PngColour::Grey, 1, 7},           {"bits_w8", PngColour::Grey, 1, 8},
    {"bits_w9", PngColour::Grey, 1, 9},           {"bits_w1001", PngColour::Grey, 1, 1001},
    {"greyalpha_w301", PngColour::GreyAlpha, 8, 301},
};

// One combination of the shapes, levels and thread counts that encodeCases() multiplies out.
struct EncodeCase {
    Shape shape;
    int level;
    unsigned threads;
};

class PngEncoderPixels : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(PngEncoderPixels, LibpngReadsTheSamePixelsFromOneZlibStream) {
    const EncodeCase& c = GetParam();
    // A height of two strips and one row puts both strip boundaries, and a last strip of a single
    // row, into every case.
    const Picture p = makePicture(c.shape, heightOver3Strips(c.shape), c.level, c.threads);
    const Encoded e = encode(p);
    ASSERT_TRUE(e.ok) << e.error;
    std::string error;
    const std::vector<uint8_t> rgba = decodeWithLibpng(e.file, error);
    // An empty result would make the comparison below report different pixels, so a decoding error
    // is shown here with libpng's own message.
    ASSERT_FALSE(rgba.empty()) << error;
    EXPECT_TRUE(rgba == expectedRgba(p)) << "pixels differ";

    const std::vector<uint8_t> types = filterTypes(e.file, p);
    ASSERT_EQ(p.options.height, types.size());
    const std::set<uint8_t> used(types.begin(), types.end());
    // The encoder is expected to choose filters only for 8-bit samples that are not palette
    // indices, and only when it compresses. In the other cases each row must have type 0.
    const bool adaptive = c.level > 0 && c.shape.bitDepth == 8 && c.shape.colour != PngColour::Palette;
    if (!adaptive) {
        EXPECT_EQ(std::set<uint8_t>{0}, used);
    } else if (c.shape.width >= 4) {
        // Each filter is best for some row, so each one's code is checked.
        EXPECT_EQ((std::set<uint8_t>{0, 1, 2, 3, 4}), used);
    } else {
        // Rows of under 4 pixels are too short to say which filters win, so only the range is
        // checked. The last element of the set is its largest, and PNG's filter types end at 4.
        EXPECT_LE(*used.rbegin(), 4);
    }
}

// 17 shapes, 4 levels and 2 thread counts make 136 cases. Level 0 stores without compressing, and
// one thread against four compares the plain path with the shared one.
std::vector<EncodeCase> encodeCases() {
    std::vector<EncodeCase> cases;
    for (const Shape& s : kShapes) {
        for (int level : {0, 1, 6, 9}) {
            for (unsigned threads : {1u, 4u}) cases.push_back({s, level, threads});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Shapes, PngEncoderPixels, ::testing::ValuesIn(encodeCases()),
                         [](const ::testing::TestParamInfo<EncodeCase>& info) {
                             // Gives names such as grey_w1_level0_threads1. The shape names must
                             // stay unique, or GoogleTest rejects the suite.
                             return std::string(info.param.shape.name) + "_level" +
                                    std::to_string(info.param.level) + "_threads" +
                                    std::to_string(info.param.threads);
                         });

// ---- layout, levels, threads

TEST(PngEncoder, ThreadCountDoesNotChangeTheBytes) {
    // Picked by position: RGB 1001 wide, RGBA 99 wide and 1-bit 1001 wide. A row inserted into the
    // table above would silently change what is tested here and in the tests below.
    for (const Shape& s : {kShapes[5], kShapes[10], kShapes[15]}) {
        // Seven full strips and three rows are eight strips: more than 2 or 3 threads can take at
        // once, and fewer than 16 threads.
        const uint32_t height = 7 * PngEncoder::rowsPerStrip(rowBytesOf(s)) + 3;
        const Encoded one = encode(makePicture(s, height, 6, 1));
        ASSERT_TRUE(one.ok) << one.error;
        for (unsigned threads : {2u, 3u, 16u, 0u}) {
            const Encoded many = encode(makePicture(s, height, 6, threads));
            ASSERT_TRUE(many.ok) << many.error;
            EXPECT_TRUE(one.file == many.file) << s.name << " with " << threads << " threads";
        }
    }
}

TEST(PngEncoder, HigherLevelsCompressMoreAndLevelZeroStores) {
    const Shape s = kShapes[5];  // RGB, 1001 wide
    const uint32_t height = heightOver3Strips(s);
    // Indexed by level. Only 0, 3, 6 and 9 are filled, so no other element may be read.
    size_t sizes[10];
    for (int level = 0; level <= 9; level += 3) sizes[level] = encode(makePicture(s, height, level, 4)).file.size();
    // What the zlib stream holds before compression: every row and its filter byte.
    const size_t raw = (rowBytesOf(s) + 1) * height;
    EXPECT_GE(sizes[0], raw);
    // Level 0 may add 1 % and 4 KiB to that for stored-block headers, chunks and the palette-free
    // file frame.
    EXPECT_LT(sizes[0], raw + raw / 100 + 4096);
    // Four of every six rows filter to nearly nothing, and noise fills only one in six, so even
    // level 3 must get below half.
    EXPECT_LT(sizes[3], sizes[0] / 2);
    EXPECT_LE(sizes[9], sizes[3]);
}

// The IDAT chunks' data, joined: the file's zlib stream.
std::vector<uint8_t> zlibStream(const std::vector<uint8_t>& file) {
    std::vector<uint8_t> stream;
    // Steps from chunk to chunk by the length field plus the 12 bytes around the data. It makes no
    // checks of its own, so it is meant for files that have already decoded.
    for (size_t at = 8; at + 12 <= file.size(); at += 12 + be32(&file[at])) {
        if (std::memcmp(&file[at + 4], "IDAT", 4) == 0) {
            stream.insert(stream.end(), &file[at + 8], &file[at + 8 + be32(&file[at])]);
        }
    }
    return stream;
}

// RGB pictures of three kinds: a photograph (smooth shading under sensor
// noise), which runs alone pack as small as the full search; tiles (each
// row one random 37-pixel tile repeated across); and a screen (bands of
// flat colour between rows that repeat a new tile every fifth row, the rows
// between being copies). Only the full search finds the tiles' repeats;
// in a screen they are a few rows of each strip, whose other rows pack to
// nothing either way.
enum class Content { Photograph, Tiles, Screen };

// Builds the rows from a fixed seed, so the pictures are the same at every level and the sizes can
// be compared. The three threads are fixed because their number must not affect the bytes.
Picture makeContent(Content content, uint32_t width, uint32_t height, int level) {
    Picture p;
    p.options.width = width;
    p.options.height = height;
    p.options.colour = PngColour::Rgb;
    p.options.level = level;
    p.options.threads = 3;
    p.rowBytes = size_t(width) * 3;
    p.pixels.resize(p.rowBytes * height);
    std::mt19937 random(7);
    // 37 pixels of three bytes, a repeat distance of 111 bytes.
    std::vector<uint8_t> tile(37 * 3);
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = p.pixels.data() + y * p.rowBytes;
        // Bands are 16 rows high and every third one is flat: rows 0 to 15, 48 to 63 and so on.
        const bool flat = content == Content::Screen && (y / 16) % 3 == 0;
        if (content != Content::Screen || y % 5 == 0) {
            // In a flat band the tile is filled with the band's number, so row 50 gives the value
            // 50 / 16 = 3.
            for (uint8_t& v : tile) v = static_cast<uint8_t>(flat ? y / 16 : random());
        }
        for (size_t i = 0; i < p.rowBytes; ++i) {
            if (content != Content::Photograph) {
                // A flat row uses the first three bytes only, which gives one colour across even
                // while the tile still holds noise. Row 48 begins a flat band, but the tile was
                // last filled at row 45.
                row[i] = flat ? tile[i % 3] : tile[i % tile.size()];
                continue;
            }
            // The shading is smooth across pixels (i / 3), shifted for each channel (i % 3), and
            // slow from row to row. It stays between 10 and 230, and noise of -6 to 6 widens that
            // to 4 to 236, within a byte.
            const double shade = 120 + 60 * std::sin(double(i / 3) / 41 + double(i % 3)) + 50 * std::cos(y / 53.0);
            row[i] = static_cast<uint8_t>(std::clamp<int>(int(shade) + int(random() % 13) - 6, 0, 255));
        }
    }
    return p;
}

TEST(PngEncoder, LevelsPackPhotographsByRunsAndDrawingsByTheFullSearch) {
    const std::pair<Content, const char*> kinds[] = {
        {Content::Photograph, "photograph"}, {Content::Tiles, "tiles"}, {Content::Screen, "screen"}};
    for (const auto& [content, name] : kinds) {
        SCOPED_TRACE(name);
        // Indexed by level; only 1, 6 and 9 are used.
        size_t sizes[10] = {};
        std::vector<uint8_t> files[10];
        for (int level : {1, 6, 9}) {
            // The screen's rows are wide: most samples of a strip's bytes
            // would fall on the copied rows.
            const Picture p = makeContent(content, content == Content::Screen ? 4000 : 1000, 400, level);
            const Encoded e = encode(p);
            ASSERT_TRUE(e.ok) << e.error;
            std::string error;
            EXPECT_TRUE(decodeWithLibpng(e.file, error) == expectedRgba(p)) << "level " << level << error;
            sizes[level] = e.file.size();
            files[level] = e.file;
        }
        if (content == Content::Photograph) {
            // Level 6 kept runs for every strip: the stream of level 1
            // (runs alone), but for the level in the zlib header.
            const std::vector<uint8_t> one = zlibStream(files[1]), six = zlibStream(files[6]);
            // The comparison skips the two bytes of the zlib header, so the stream must be longer
            // than that. What remains includes the checksum, which agrees because both levels pack
            // the same filtered bytes.
            ASSERT_GT(one.size(), 2u);
            EXPECT_TRUE(std::equal(one.begin() + 2, one.end(), six.begin() + 2, six.end()));
        } else {
            // Runs miss the tiles; level 6 searches too.
            EXPECT_LT(sizes[6] * 3, sizes[1]);
        }
        // Level 9 keeps the smaller of both ways for every strip, and level
        // 6 comes close to it.
        EXPECT_LE(sizes[9], sizes[1]);
        // Whole numbers stand in for percentages: level 9 may be at most 0.5 % larger than level
        // 6, and the next line lets level 6 be at most 5 % larger than level 9.
        EXPECT_LE(sizes[9] * 1000, sizes[6] * 1005);
        EXPECT_LE(sizes[6] * 100, sizes[9] * 105);
    }
}

TEST(PngEncoder, Level6ChoosesStripByStrip) {
    // A photograph above a drawing, each three strips high, in either order:
    // level 6 comes within 2 % of level 9 (the better way for every strip),
    // which neither way alone for the whole picture would.
    const uint32_t strip = PngEncoder::rowsPerStrip(3000);
    for (const bool photoFirst : {true, false}) {
        SCOPED_TRACE(photoFirst ? "photograph first" : "drawing first");
        const Picture top = makeContent(photoFirst ? Content::Photograph : Content::Tiles, 1000, 3 * strip, 6);
        const Picture bottom = makeContent(photoFirst ? Content::Tiles : Content::Photograph, 1000, 3 * strip, 6);
        // Copying the Picture is fine here because RGB has no palette pointer to carry along. The
        // height and the pixels must then grow together, or writeRow would be handed rows past the
        // end.
        Picture both = top;
        both.options.height = 6 * strip;
        both.pixels.insert(both.pixels.end(), bottom.pixels.begin(), bottom.pixels.end());
        size_t sizes[10] = {};
        for (int level : {1, 6, 9}) {
            both.options.level = level;
            const Encoded e = encode(both);
            ASSERT_TRUE(e.ok) << e.error;
            sizes[level] = e.file.size();
        }
        // The first bound fails if level 6 picks the wrong way for the strips of either half. The
        // second fails if it uses runs for the drawing.
        EXPECT_LE(sizes[6] * 100, sizes[9] * 102);
        EXPECT_LT(sizes[6] * 2, sizes[1]);
    }
}

TEST(PngEncoder, OneBitRowsHaveTheirUnusedBitsCleared) {
    const Shape s{"bits_w3", PngColour::Grey, 1, 3};
    Picture p = makePicture(s, 4, 6, 1);
    // Sets the five bits behind the third pixel as well, which a caller may leave in any state.
    for (uint8_t& v : p.pixels) v = 0xFF;
    const Encoded e = encode(p);
    ASSERT_TRUE(e.ok) << e.error;
    // Inflate and look at the stored bytes themselves.
    std::vector<uint8_t> idat;
    for (size_t at = 8; at + 12 <= e.file.size(); at += 12 + be32(&e.file[at])) {
        if (std::memcmp(&e.file[at + 4], "IDAT", 4) == 0) {
            idat.insert(idat.end(), &e.file[at + 8], &e.file[at + 8 + be32(&e.file[at])]);
        }
    }
    // The variable goes in as the room available and comes back as the length written, so it can
    // be checked below.
    uLongf size = 64;
    std::vector<uint8_t> raw(size);
    ASSERT_EQ(Z_OK, uncompress(raw.data(), &size, idat.data(), static_cast<uLong>(idat.size())));
    // Four rows of a filter byte and one data byte each.
    ASSERT_EQ(8u, size);
    // The odd positions are the data bytes. One-bit rows are not filtered, so the pixels stand
    // there as they are: three bits set at the top make 0xE0.
    for (int y = 0; y < 4; ++y) EXPECT_EQ(0xE0, raw[y * 2 + 1]) << "row " << y;
}

// ---- failures

// Fails the n-th call of the sink and every later one; counts calls.
struct FailingSink {
    int failAt;
    int calls = 0;
    int callsAfterFailure = 0;
    // With failAt = 2, calls 0 and 1 succeed, call 2 fails, and call 3 would fail and be counted
    // as one too many.
    bool operator()(const uint8_t*, size_t) {
        const int i = calls++;
        if (i > failAt) ++callsAfterFailure;
        return i < failAt;
    }
};

TEST(PngEncoder, AFailingSinkFailsTheEncodeAndStopsTheWrites) {
    const Shape s = kShapes[5];
    for (unsigned threads : {1u, 4u}) {
        const Picture p = makePicture(s, 9 * PngEncoder::rowsPerStrip(rowBytesOf(s)), 6, threads);
        // The limit is far beyond reach, so this run succeeds and only counts the writes. The loop
        // below then makes each of them fail in turn.
        FailingSink counter{1 << 30};
        {
            PngEncoder encoder;
            // std::ref makes the encoder call this very object. With a copy, the counts read
            // afterwards would still be 0.
            ASSERT_TRUE(encoder.open(p.options, std::ref(counter)));
            for (uint32_t y = 0; y < p.options.height; ++y) ASSERT_TRUE(encoder.writeRow(p.row(y)));
            ASSERT_TRUE(encoder.finish());
        }
        ASSERT_GT(counter.calls, 10);
        for (int failAt = 0; failAt < counter.calls; ++failAt) {
            // Declared before the encoder and so destroyed after it, which keeps the sink alive
            // for any write still under way when the encoder closes.
            FailingSink sink{failAt};
            PngEncoder encoder;
            bool ok = encoder.open(p.options, std::ref(sink));
            for (uint32_t y = 0; ok && y < p.options.height; ++y) ok = encoder.writeRow(p.row(y));
            // The failure may come out in open, in a later writeRow or only in finish, since with
            // several threads a strip can be written after its rows were accepted. finish is
            // called only if nothing has failed so far.
            EXPECT_FALSE(ok && encoder.finish()) << "failing write " << failAt << ", " << threads << " threads";
            EXPECT_EQ("the output could not be written", encoder.error());
            // A failed encoder stays failed: later calls are refused, and the count below shows
            // that they do not reach the sink.
            EXPECT_FALSE(encoder.writeRow(p.row(0)));
            EXPECT_FALSE(encoder.finish());
            EXPECT_EQ(0, sink.callsAfterFailure) << "failing write " << failAt;
        }
    }
}

TEST(PngEncoder, RefusesOptionsItCannotWrite) {
    // One entry only. The case that claims 257 entries points here, so the encoder has to refuse
    // the number before it reads any colour.
    const uint8_t palette[3] = {1, 2, 3};
    struct Bad {
        const char* name;
        PngEncoderOptions options;
        const char* words;
    };
    // Starts from a 4 x 4 RGB picture and changes only what the case is about, so the refusal
    // cannot have another cause. The words looked for in the message confirm which check answered.
    auto with = [&](auto change) {
        PngEncoderOptions o;
        o.width = 4;
        o.height = 4;
        o.colour = PngColour::Rgb;
        change(o);
        return o;
    };
    // The limits are approached from just outside: 0x80000000 is one more than the largest width
    // PNG allows, and 257 one more than a palette can hold. A width of 400000000 is within PNG's
    // range, but its RGB rows would be 1.2 billion bytes, over 1 GiB.
    const Bad cases[] = {
        {"zero width", with([](PngEncoderOptions& o) { o.width = 0; }), "width and height"},
        {"zero height", with([](PngEncoderOptions& o) { o.height = 0; }), "width and height"},
        {"too wide", with([](PngEncoderOptions& o) { o.width = 0x80000000u; }), "width and height"},
        {"1-bit RGB", with([](PngEncoderOptions& o) { o.bitDepth = 1; }), "bit depth"},
        {"16-bit", with([](PngEncoderOptions& o) { o.bitDepth = 16; }), "bit depth"},
        {"unknown colour", with([](PngEncoderOptions& o) { o.colour = static_cast<PngColour>(5); }), "colour"},
        {"no palette",
         with([](PngEncoderOptions& o) {
             o.colour = PngColour::Palette;
             o.paletteSize = 4;
         }),
         "palette"},
        {"palette of 257",
         with([&](PngEncoderOptions& o) {
             o.colour = PngColour::Palette;
             o.palette = palette;
             o.paletteSize = 257;
         }),
         "palette"},
        {"level 10", with([](PngEncoderOptions& o) { o.level = 10; }), "level"},
        {"level -1", with([](PngEncoderOptions& o) { o.level = -1; }), "level"},
        {"rows over 1 GiB", with([](PngEncoderOptions& o) { o.width = 400000000; }), "1 GiB"},
    };
    for (const Bad& c : cases) {
        int calls = 0;
        PngEncoder encoder;
        // The sink would accept data, so a false result is the encoder's own refusal. It must come
        // before the signature is written, hence the count of 0.
        EXPECT_FALSE(encoder.open(c.options, [&calls](const uint8_t*, size_t) { return ++calls > 0; })) << c.name;
        EXPECT_NE(std::string::npos, encoder.error().find(c.words)) << c.name << ": " << encoder.error();
        EXPECT_EQ(0, calls) << c.name << " wrote bytes";
        // 16 bytes cover the 12 of a valid row, so the refusal is due to the failed open and not
        // to the data.
        const uint8_t row[16] = {};
        EXPECT_FALSE(encoder.writeRow(row)) << c.name;
        EXPECT_FALSE(encoder.finish()) << c.name;
    }
}

TEST(PngEncoder, RefusesRowsOutOfTurnAndIndicesBeyondThePalette) {
    const std::vector<uint8_t> row(64, 0);
    auto sink = [](const uint8_t*, size_t) { return true; };
    // Shared by the blocks below. The last one turns it into a palette picture, so a new grey case
    // belongs before that block.
    PngEncoderOptions o;
    o.width = 8;
    o.height = 2;
    o.colour = PngColour::Grey;
    {
        PngEncoder notOpen;
        EXPECT_FALSE(notOpen.writeRow(row.data()));
        EXPECT_NE(std::string::npos, notOpen.error().find("not open"));
    }
    {
        PngEncoder early;
        ASSERT_TRUE(early.open(o, sink));
        ASSERT_TRUE(early.writeRow(row.data()));
        // A missing row is an error and is not filled in, and the message says how many rows
        // arrived.
        EXPECT_FALSE(early.finish());
        EXPECT_NE(std::string::npos, early.error().find("only 1 of 2 rows")) << early.error();
    }
    {
        PngEncoder extra;
        ASSERT_TRUE(extra.open(o, sink));
        ASSERT_TRUE(extra.writeRow(row.data()));
        ASSERT_TRUE(extra.writeRow(row.data()));
        EXPECT_FALSE(extra.writeRow(row.data()));
        EXPECT_NE(std::string::npos, extra.error().find("already written")) << extra.error();
        // Both rows were accepted, yet the surplus call has put the encoder into its failed state,
        // so the file can no longer be finished.
        EXPECT_FALSE(extra.finish());
    }
    {
        const uint8_t palette[6] = {0, 0, 0, 255, 255, 255};
        o.colour = PngColour::Palette;
        o.palette = palette;
        o.paletteSize = 2;
        std::vector<uint8_t> indices(8, 1);
        // With two entries the valid indices are 0 and 1. The single bad one sits in the middle of
        // the row, so checking only the first or last pixel would miss it.
        indices[5] = 2;
        PngEncoder beyond;
        ASSERT_TRUE(beyond.open(o, sink));
        // The bad index is reported by the row that contains it, not later by finish.
        EXPECT_FALSE(beyond.writeRow(indices.data()));
        EXPECT_NE(std::string::npos, beyond.error().find("palette index 2")) << beyond.error();
    }
}

// ---- peer readers

std::vector<uint8_t> readAll(const std::string& path) {
    // A file that cannot be opened gives an empty result, which then fails the comparison with the
    // expected pixels.
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A peer that turns a PNG into 8-bit RGBA bytes: a shell command with
// {in} and {out}.
struct Peer {
    const char* name;
    const char* probe;    // a command that succeeds when the peer is here
    const char* command;  // {in}, {out}
};

// Each command must end in raw 8-bit RGBA, whatever the PNG's colour type. The vips chain always
// appends an opaque band and keeps the first four: RGB becomes 3 + 1 bands, while RGBA with 5
// loses the added one. PSD_PEER_PYTHON has to be a string literal, because it is joined to its
// neighbours.
const Peer kPeers[] = {
    {"ImageMagick", "convert -version", "convert {in} -depth 8 rgba:{out}"},
    {"vips", "vips --version", "vips colourspace {in} {out}.v srgb && vips bandjoin_const {out}.v {out}.a.v 255 && "
                               "vips extract_band {out}.a.v {out}.rgba.v 0 --n 4 && vips rawsave {out}.rgba.v {out}"},
    {"PIL", PSD_PEER_PYTHON " -c 'import PIL'",
     PSD_PEER_PYTHON " -c 'import sys; from PIL import Image; "
     "open(sys.argv[2], \"wb\").write(Image.open(sys.argv[1]).convert(\"RGBA\").tobytes())' {in} {out}"},
};

// Replaces every occurrence, since a command may name a file several times. The paths must not
// contain the placeholders themselves, or the loops would not end.
std::string substitute(std::string s, const std::string& in, const std::string& out) {
    for (size_t at; (at = s.find("{in}")) != std::string::npos;) s.replace(at, 4, in);
    for (size_t at; (at = s.find("{out}")) != std::string::npos;) s.replace(at, 5, out);
    return s;
}

class PngEncoderPeers : public ::testing::TestWithParam<Peer> {};

TEST_P(PngEncoderPeers, ReadTheSamePixelsForEveryColourType) {
    const Peer& peer = GetParam();
    // The probe's output is discarded and only its exit status counts. A machine without the
    // program skips the test instead of failing it.
    if (std::system((std::string(peer.probe) + " >/dev/null 2>&1").c_str()) != 0) {
        GTEST_SKIP() << peer.name << " is not installed";
    }
    TempDir dir;
    // Every colour type, each picture under ImageMagick's limit of 16000 rows.
    for (const Shape& s : {kShapes[2], kShapes[5], kShapes[7], kShapes[16], kShapes[10], kShapes[15]}) {
        const Picture p = makePicture(s, heightOver3Strips(s), 6, 4);
        const Encoded e = encode(p);
        ASSERT_TRUE(e.ok) << e.error;
        const std::string in = dir.path(std::string(s.name) + ".png");
        // The files are named after the shape, so one picture's output cannot be mistaken for the
        // next one's.
        const std::string out = dir.path(std::string(s.name) + ".rgba");
        writeFile(in, e.file);
        const std::string command = substitute(peer.command, in, out);
        const int status = std::system((command + " 2>" + dir.path("stderr")).c_str());
        const Bytes message = readFile(dir.path("stderr"));
        // A command that fails is reported with what it wrote to its error stream, which is read
        // before this check for that reason.
        ASSERT_EQ(0, status) << peer.name << " on " << s.name << ": " << std::string(message.begin(), message.end());
        const std::vector<uint8_t> pixels = readAll(out);
        EXPECT_TRUE(pixels == expectedRgba(p)) << peer.name << " reads other pixels from " << s.name;
    }
}

// The peers' names become test names, so they too are limited to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Readers, PngEncoderPeers, ::testing::ValuesIn(kPeers),
                         [](const ::testing::TestParamInfo<Peer>& info) { return std::string(info.param.name); });

}  // namespace
