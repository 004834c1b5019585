// Pictures on disk for the reference host: PNG (through libpng, where the
// build has it) and the PNM family (PBM, PGM, PPM, PAM). Reading takes a
// whole picture into memory; writing streams, one row at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// How the bytes of one row carry its pixels.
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

// A picture in memory: rows top-down, each `stride` bytes apart (the row
// padded to 4 bytes).
struct Picture {
    PictureFormat format;
    size_t stride = 0;
    std::vector<uint8_t> pixels;
    bool alphaDropped = false;  // the file had an alpha channel the reader left out

    uint8_t* row(uint32_t y) { return pixels.data() + y * stride; }
    const uint8_t* row(uint32_t y) const { return pixels.data() + y * stride; }
};

// Sizes a picture's pixel memory for its format (cleared).
void allocatePicture(Picture& picture);

enum class Container { Png, Pbm, Pgm, Ppm, Pam, Unknown };

// By the file name's extension, ignoring case.
Container containerForPath(const std::string& path);
const char* containerName(Container container);

// Whether this build reads and writes PNG.
bool pngSupported();

// Whether a container holds pictures of a kind without loss: PBM bilevel
// only; PGM bilevel and grey; PPM everything but alpha; PAM and PNG all.
bool containerHolds(Container container, PixelKind kind);

// Reads a PNG or PNM picture. With keepAlpha false an alpha channel is
// left out (and alphaDropped set); with it true an RGB picture with alpha
// comes back as RgbAlpha, a grey one with alpha as RgbAlpha too.
bool readPicture(const std::string& path, Picture& picture, bool keepAlpha, std::string& error);

// Writes rows in the format's kind, top row first, one call per row.
class RowWriter {
public:
    virtual ~RowWriter() = default;
    virtual bool writeRow(const uint8_t* row) = 0;
    // Ends the file after the last row; false when it could not be written.
    virtual bool finish() = 0;
    const std::string& error() const { return error_; }

protected:
    std::string error_;
};

// Creates the file and writes its header. Null with a reason on failure,
// also when the container does not hold the kind.
std::unique_ptr<RowWriter> openRowWriter(const std::string& path, Container container,
                                         const PictureFormat& format, std::string& error);

// Writes a whole picture (for generated pictures and tests).
bool writePicture(const std::string& path, const Picture& picture, std::string& error);

// One pixel of a row as red, green, blue, alpha (alpha 255 unless the kind
// has one).
void pixelToRgba(const PictureFormat& format, const uint8_t* row, uint32_t x, uint8_t out[4]);

// Every pixel as red, green, blue, alpha, row after row.
std::vector<uint8_t> expandToRgba(const Picture& picture);

// Grey level of a colour: (299 red + 587 green + 114 blue) / 1000, rounded.
uint8_t greyLevel(uint8_t red, uint8_t green, uint8_t blue);
