// Synthetic images, PSD files and a minimal host for the benchmarks and the
// streaming probe: rows of flat, noisy and photo-like content, PSD files
// written a row at a time (raw or PackBits), and fltLoad / fltSave driven
// through the module's callbacks with the stand-in kernel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

enum class RowKind { Flat, Noisy, Photo };
const char* rowKindName(RowKind kind);

// One channel row of `length` bytes; `seed` varies the content.
std::vector<uint8_t> makeRow(RowKind kind, size_t length, uint32_t seed);

// The synthetic photograph: a sky of long equal runs over the top third,
// textured ground with small noise below, as a camera picture of a
// landscape gives PackBits (few runs but flat areas).
uint8_t photoSample(uint32_t x, uint32_t y, uint32_t c);

struct ImageSpec {
    uint32_t width;
    uint32_t height;
    uint16_t channels;  // 1 (greyscale) or 3 (RGB)
    bool packed;        // PackBits (compression 1), else raw
};

// The four sample files of the benchmarks: RGB and greyscale, PackBits and
// raw.
struct SampleFile {
    const char* name;
    uint16_t channels;
    bool packed;
};
constexpr SampleFile kSampleFiles[] = {
    {"rgb_rle", 3, true}, {"rgb_raw", 3, false}, {"grey_rle", 1, true}, {"grey_raw", 1, false}};

// Writes the synthetic photograph as a PSD file, one row in memory at a
// time. False when the file cannot be written.
bool writePsd(const std::string& path, const ImageSpec& spec);

struct LoadOutcome {
    int32_t result;
    uint32_t rows;
    uint64_t pixelBytes;  // channels x width bytes per delivered row
};

// fltInfo then fltLoad of a file as a host does it: the bitmap record sized
// from fltInfo; every delivered row is copied to one host row.
LoadOutcome loadPsd(const std::string& path);

// fltSave of a width x height bitmap at bitsPerPixel (1, 8 grey or 24)
// whose rows cycle through a bank of `bankRows` distinct photo-like rows, so
// that the source holds only the bank.
struct SaveSource {
    SaveSource(uint32_t width, uint32_t height, int32_t bitsPerPixel, uint32_t bankRows = 256);
    uint32_t width;
    uint32_t height;
    int32_t bitsPerPixel;
    uint32_t rowBytes;
    std::vector<std::vector<uint8_t>> bank;
};
int32_t savePsd(const std::string& path, const SaveSource& source);

uint64_t fileSize(const std::string& path);

// A fresh temporary directory, removed with its files by removeTempDir.
std::string makeTempDir();
void removeTempDir(const std::string& dir);

// Peak resident set of this process so far, in KiB.
long peakRssKiB();

}  // namespace bench
