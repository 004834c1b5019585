// The host's picture model: how the bytes of one row carry pixels, the
// picture file formats, and the row reader and writer every format
// implements. Files are read and written row by row; only generated
// pictures (the demo) are held whole.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class PixelKind {
    Bilevel,   // (width + 7) / 8 bytes, first pixel in the top bit, a set bit black
    Grey,      // width bytes, 0 black to 255 white
    Palette,   // width bytes, each an index into the palette
    Rgb,       // width x 3 bytes: red, green, blue
    RgbAlpha,  // width x 4 bytes: red, green, blue, alpha (255 opaque)
};

const char* pixelKindName(PixelKind kind);

// Bytes of one unpadded row.
size_t rowBytesFor(PixelKind kind, uint32_t width);

struct Rgb8 {
    uint8_t red, green, blue;
};

struct PictureFormat {
    uint32_t width = 0;
    uint32_t height = 0;
    PixelKind kind = PixelKind::Rgb;
    std::array<Rgb8, 256> palette{};  // Palette pictures only
    int paletteSize = 0;
};

// Grey level of a colour: (299 red + 587 green + 114 blue) / 1000, rounded.
inline uint8_t greyLevel(uint8_t red, uint8_t green, uint8_t blue) {
    return static_cast<uint8_t>((299u * red + 587u * green + 114u * blue + 500u) / 1000u);
}

// One row of `from` pixels as a row of kind `to`: a copy when the kinds
// agree. Colour becomes its grey level, grey below 128 becomes black in a
// bilevel row, alpha is dropped or made opaque. `to` Palette takes only
// Palette rows.
void convertRow(const PictureFormat& from, const uint8_t* in, PixelKind to, uint8_t* out);

// Picture file formats. Pnm stands for the PNM kind that fits a picture.
enum class Container { Png, Pbm, Pgm, Ppm, Pam, Pnm, Unknown };

// By the file name's extension, ignoring case.
Container containerForPath(const std::string& path);
// By a --format word (png, pnm, pam, pbm, pgm, ppm).
Container containerForName(const std::string& name);
const char* containerName(Container container);
const char* containerExtension(Container container);

// Whether a container holds pictures of a kind without loss: PBM bilevel
// only; PGM bilevel and grey; PPM everything but alpha; PAM, PNG and the
// fitting PNM kind all.
bool containerHolds(Container container, PixelKind kind);
// The PNM kind for Pnm (PBM, PGM, PPM or PAM by the picture's kind); any
// other container as it is.
Container resolveContainer(Container container, PixelKind kind);

// Whether this build reads and writes PNG.
bool pngSupported();

// zlib levels for --png-level: 0 stores, 9 packs hardest (what each level
// does is png_encoder.h's). The default, 4, packs photographs by runs, as
// small as zlib's own default makes them at a fraction of its time, and
// still finds the repeats of drawings that runs alone miss.
constexpr int PNG_LEVEL_DEFAULT = 4;
constexpr int PNG_LEVEL_MAX = 9;

// How PNG files are compressed: the zlib level and the compressing threads
// (0: one per core).
struct PngSettings {
    int level = PNG_LEVEL_DEFAULT;
    unsigned threads = 0;
};

// Rows in the picture's kind, any row in any order; rows in rising order
// are the fast case.
class RowReader {
public:
    virtual ~RowReader() = default;
    const PictureFormat& format() const { return format_; }
    // The file had an alpha channel that the reader leaves out.
    bool alphaDropped() const { return alphaDropped_; }
    // Reads row y into `row` (rowBytesFor bytes); false with error() set.
    virtual bool readRow(uint32_t y, uint8_t* row) = 0;
    // The rows will be read `passes` times over, each time top to bottom:
    // a reader whose rows are costly to reach again may keep them.
    virtual void expectPasses(int passes) { (void)passes; }
    const std::string& error() const { return error_; }

protected:
    PictureFormat format_;
    bool alphaDropped_ = false;
    std::string error_;
};

// Bytes of an output, in order.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual bool write(const void* data, size_t size) = 0;
    // The whole output will be `bytes` long: a hint, which a sink may use
    // to set the room aside before the bytes come.
    virtual void expect(uint64_t bytes) { (void)bytes; }
};

// Writes rows in the format's kind, top row first, one call per row.
class RowWriter {
public:
    virtual ~RowWriter() = default;
    virtual bool writeRow(const uint8_t* row) = 0;
    // Writes `count` rows that lie one after another, `rowBytes` apart.
    virtual bool writeRows(const uint8_t* rows, size_t rowBytes, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            if (!writeRow(rows + size_t(i) * rowBytes)) return false;
        }
        return true;
    }
    // Ends the picture after the last row; false when it could not be written.
    virtual bool finish() = 0;
    // Whether the file takes the rows byte for byte, after bytesBeforeRows()
    // bytes of the writer's own: writeBytes then takes any run of the rows'
    // bytes, cut anywhere.
    virtual bool rowsAsBytes() const { return false; }
    virtual uint64_t bytesBeforeRows() const { return 0; }
    virtual bool writeBytes(const uint8_t* bytes, size_t size) {
        (void)bytes;
        (void)size;
        return false;
    }
    const std::string& error() const { return error_; }

protected:
    std::string error_;
};

// A picture held whole, for generated pictures: rows top-down, each
// `stride` bytes apart (the row padded to 4 bytes).
struct Picture {
    PictureFormat format;
    size_t stride = 0;
    std::vector<uint8_t> pixels;

    uint8_t* row(uint32_t y) { return pixels.data() + y * stride; }
    const uint8_t* row(uint32_t y) const { return pixels.data() + y * stride; }
};

// Sizes a picture's pixel memory for its format (cleared).
void allocatePicture(Picture& picture);
