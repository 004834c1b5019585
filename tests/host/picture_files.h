// Picture files for the host tests, read and written independently of the
// host's own code: binary PNM by hand, PNG through libpng's simplified
// interface (native builds only).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// A picture as red, green, blue, alpha bytes per pixel.
struct RgbaPicture {
    uint32_t width = 0;
    uint32_t height = 0;
    Bytes rgba;
    // How the file stores it: "P4", "P5", "P6", "P7 BLACKANDWHITE", ... for
    // PNM; "PNG depth D type T" (IHDR bit depth and colour type) for PNG.
    std::string storage;
    // A palette PNG's palette as red, green, blue triples.
    Bytes palette;
};

// Reads a binary PNM (P4, P5, P6, P7) or a PNG; false with a reason.
bool readRgbaPicture(const std::string& path, RgbaPicture& picture, std::string& error);

// Binary PNM files: P4 rows with a set bit black, P5 grey, P6 RGB.
Bytes pbmBytes(uint32_t width, uint32_t height, const Bytes& packedRows);
Bytes pgmBytes(uint32_t width, uint32_t height, const Bytes& grey, uint32_t maxval = 255);
Bytes ppmBytes(uint32_t width, uint32_t height, const Bytes& rgb);

bool pngAvailable();
// Writes a PNG of 8-bit grey (channels 1), RGB (3) or RGBA (4) samples, or
// of palette indices with a palette of red, green, blue triples; 1-bit
// grey from packed rows with a set bit black.
bool writePngSamples(const std::string& path, uint32_t width, uint32_t height, int channels, const Bytes& samples);
bool writePngPalette(const std::string& path, uint32_t width, uint32_t height, const Bytes& indices,
                     const Bytes& palette);
bool writePngBilevel(const std::string& path, uint32_t width, uint32_t height, const Bytes& packedRows);
// Writes rows as they are stored (bit depth and PNG colour type; 1-bit grey
// with a set bit black), interlaced (Adam7) or not.
bool writePngRows(const std::string& path, uint32_t width, uint32_t height, int bitDepth, int colorType,
                  bool interlaced, const Bytes& rows, const Bytes& palette);
