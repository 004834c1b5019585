// A PNG writer that compresses on several threads.
//
// Rows go in top row first, one call each. They are gathered into strips
// of a fixed number of rows; each strip is filtered and deflated on its own
// (a fresh deflate state, no shared dictionary), every strip but the last
// ending in a sync flush so that it stops on a byte boundary. Written one
// after the other, the strips form one valid zlib stream, whose Adler-32
// is combined from the strips' own. The strip layout does not depend on the
// thread count, so the file's bytes are the same for any number of threads.
//
// At most a few strips per thread are held at once; memory does not grow
// with the image's height.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// PNG's colour types, with their numbers in IHDR.
enum class PngColour : uint8_t { Grey = 0, Rgb = 2, Palette = 3, GreyAlpha = 4, Rgba = 6 };

struct PngEncoderOptions {
    uint32_t width = 0;
    uint32_t height = 0;
    PngColour colour = PngColour::Rgb;
    int bitDepth = 8;                  // 8 for every colour type, or 1 for Grey
    const uint8_t* palette = nullptr;  // Palette only: paletteSize red, green, blue triples
    int paletteSize = 0;               // 1 to 256
    // 0 stores; 1 to 3 deflate filtered rows by runs alone (fastest); 4 to
    // 8 by runs, and by zlib's search at the level as well for strips of
    // rows that runs pack to a quarter or less or that a quick search packs
    // smaller (drawings, text, repeated patterns), keeping the smaller; 9 by
    // both for every strip. Palette and 1-bit rows always take zlib's
    // search at the level.
    int level = 6;
    unsigned threads = 0;              // compressing threads; 0: one per core
};

// Takes the file's bytes in order; false when they could not be written.
using PngSink = std::function<bool(const uint8_t* data, size_t size)>;

class PngEncoder {
public:
    PngEncoder();
    ~PngEncoder();
    PngEncoder(const PngEncoder&) = delete;
    PngEncoder& operator=(const PngEncoder&) = delete;

    // Checks the options and writes the signature and header chunks.
    bool open(const PngEncoderOptions& options, PngSink sink);
    // One row in the PNG's own layout: width x channels bytes at 8 bits,
    // (width + 7) / 8 bytes at 1 bit (first pixel in the top bit, a set bit
    // white; the unused low bits of the last byte are written as zero).
    bool writeRow(const uint8_t* row);
    // Writes what is left and the end chunk after the last row.
    bool finish();
    // Why the last call failed. After a failure every call fails.
    const std::string& error() const;

    // Rows per strip for rows of this many bytes (for tests that span strip
    // boundaries).
    static uint32_t rowsPerStrip(size_t rowBytes);

private:
    struct State;
    std::unique_ptr<State> state_;
};
