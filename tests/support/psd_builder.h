// Builds PSD files byte by byte for tests, independently of the module's
// writer: header block, sections, compression word and image data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

struct PsdFile {
    char signature[5] = "8BPS";
    uint16_t version = 1;
    uint16_t channels = 3;
    uint32_t rows = 1;
    uint32_t columns = 1;
    uint16_t depth = 8;
    uint16_t mode = 3;
    // Written as the colour-mode data length unless overridden.
    Bytes colorData;
    bool overrideColorDataLength = false;
    uint32_t colorDataLength = 0;
    Bytes resources;
    Bytes layers;
    uint16_t compression = 0;
    Bytes imageData;  // everything after the compression word
};

void appendBe16(Bytes& out, uint32_t v);
void appendBe32(Bytes& out, uint32_t v);

Bytes buildPsd(const PsdFile& file);

// Channel row size, (depth x columns + 7) / 8.
size_t channelRowBytes(uint32_t depth, uint32_t columns);

// planes[c] holds rows x channelRowBytes bytes of channel c, rows top-down.
// Raw image data: the planes back to back.
Bytes rawImageData(const std::vector<Bytes>& planes);

// A simple literal-and-run PackBits encoder, independent of the module's.
Bytes packRowReference(const uint8_t* row, size_t length);

// The packed rows the module's writer makes, from the file format's rules
// and written apart from the module: runs of 3 to 127 equal bytes, every
// other byte in literals of at most 127.
Bytes packRowAsWritten(const Bytes& row);

// Run-length image data: the byte-count table, then every packed row, each
// packed with packRowReference.
Bytes packBitsImageData(const std::vector<Bytes>& planes, uint32_t rows, size_t rowBytes);

// Same, from rows already packed: packed[c][r] is row r of channel c.
Bytes packedImageData(const std::vector<std::vector<Bytes>>& packed);

// Deterministic pseudo-random bytes.
Bytes noiseBytes(size_t n, uint32_t seed);
