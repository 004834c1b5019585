// PSD file layout, version 1, as this module reads and writes it.
//
//   offset  size  field
//   0       26    file header: "8BPS", version 1, 6 reserved bytes,
//                 channels (16), rows (32), columns (32), depth (16), mode (16)
//   26      4     colour-mode data length L, then L bytes (the palette of an
//                 indexed image: 256 reds, 256 greens, 256 blues)
//   ...     4+N   image resources (stepped over)
//   ...     4+N   layer and mask information (stepped over)
//   ...     2     compression word: 0 raw, anything else PackBits
//   ...           image data, starting at imageDataStart:
//                 raw: the channel planes one after another, rows top-down;
//                 PackBits: channels x rows 16-bit byte counts (all rows of
//                 channel 0 first), then the packed rows in the same order.
//
// Every number in the file is big-endian. The header and the colour-mode data
// length form the 30-byte header block, read and written in one piece.
#pragma once

#include <stdint.h>

constexpr int32_t PSD_HEADER_BLOCK_SIZE = 30;
constexpr int32_t PSD_SECTION_LENGTH_SIZE = 4;
constexpr int32_t PSD_COMPRESSION_SIZE = 2;
constexpr int32_t PSD_BYTE_COUNT_SIZE = 2;

constexpr int32_t PSD_OFFSET_SIGNATURE = 0;
constexpr int32_t PSD_OFFSET_VERSION = 4;
constexpr int32_t PSD_OFFSET_CHANNELS = 12;
constexpr int32_t PSD_OFFSET_ROWS = 14;
constexpr int32_t PSD_OFFSET_COLUMNS = 18;
constexpr int32_t PSD_OFFSET_DEPTH = 22;
constexpr int32_t PSD_OFFSET_MODE = 24;
constexpr int32_t PSD_OFFSET_COLOR_DATA_LENGTH = 26;

constexpr char PSD_SIGNATURE[] = "8BPS";
constexpr uint16_t PSD_VERSION = 1;

constexpr uint16_t PSD_MODE_BITMAP = 0;
constexpr uint16_t PSD_MODE_GREYSCALE = 1;
constexpr uint16_t PSD_MODE_INDEXED = 2;
constexpr uint16_t PSD_MODE_RGB = 3;
constexpr uint16_t PSD_MODE_DUOTONE = 8;

// The palette of an indexed image: three planes of 256 bytes at offset 30.
constexpr int32_t PSD_PALETTE_OFFSET = PSD_HEADER_BLOCK_SIZE;
constexpr int32_t PSD_PALETTE_SIZE = 768;
constexpr int32_t PSD_PALETTE_GREEN = 256;
constexpr int32_t PSD_PALETTE_BLUE = 512;

constexpr uint16_t PSD_COMPRESSION_PACKBITS = 1;

// Files the writer makes: both sections empty (two zero lengths), then
// compression word 1; the byte-count table starts right after it, 40 bytes
// in, or 808 behind an indexed image's palette.
constexpr int32_t PSD_EMPTY_SECTIONS_SIZE = 2 * PSD_SECTION_LENGTH_SIZE;
constexpr int32_t psdWrittenDataStart(int32_t colorDataLength) {
    return PSD_HEADER_BLOCK_SIZE + colorDataLength + PSD_EMPTY_SECTIONS_SIZE + PSD_COMPRESSION_SIZE;
}

// The largest byte count a reader takes: counts are read as signed 16-bit
// numbers, so 32768 and above are never read back.
constexpr int32_t PSD_MAX_BYTE_COUNT = 32767;

// The most channels a PSD file has.
constexpr int32_t PSD_MAX_CHANNELS = 56;

// Big-endian numbers.
constexpr uint16_t psdGet16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
constexpr uint32_t psdGet32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline void psdPut16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void psdPut32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// The numbers of a header block, in host order.
struct PsdHeader {
    uint8_t signature[4];
    uint16_t version;
    int16_t channels;
    int32_t rows;
    uint32_t columns;
    int16_t depth;
    uint16_t mode;
    uint32_t colorDataLength;
};

constexpr PsdHeader psdParseHeader(const uint8_t* block) {
    return PsdHeader{
        {block[0], block[1], block[2], block[3]},
        psdGet16(block + PSD_OFFSET_VERSION),
        static_cast<int16_t>(psdGet16(block + PSD_OFFSET_CHANNELS)),
        static_cast<int32_t>(psdGet32(block + PSD_OFFSET_ROWS)),
        psdGet32(block + PSD_OFFSET_COLUMNS),
        static_cast<int16_t>(psdGet16(block + PSD_OFFSET_DEPTH)),
        psdGet16(block + PSD_OFFSET_MODE),
        psdGet32(block + PSD_OFFSET_COLOR_DATA_LENGTH),
    };
}

// Builds a header block: signature, version 1, zero reserved bytes, then the
// given numbers.
inline void psdPutHeader(uint8_t* block, int16_t channels, int32_t rows, uint32_t columns,
                         int16_t depth, uint16_t mode, uint32_t colorDataLength) {
    for (int32_t i = 0; i < PSD_HEADER_BLOCK_SIZE; ++i) block[i] = 0;
    for (int32_t i = 0; i < 4; ++i) block[PSD_OFFSET_SIGNATURE + i] = static_cast<uint8_t>(PSD_SIGNATURE[i]);
    psdPut16(block + PSD_OFFSET_VERSION, PSD_VERSION);
    psdPut16(block + PSD_OFFSET_CHANNELS, static_cast<uint16_t>(channels));
    psdPut32(block + PSD_OFFSET_ROWS, static_cast<uint32_t>(rows));
    psdPut32(block + PSD_OFFSET_COLUMNS, columns);
    psdPut16(block + PSD_OFFSET_DEPTH, static_cast<uint16_t>(depth));
    psdPut16(block + PSD_OFFSET_MODE, mode);
    psdPut32(block + PSD_OFFSET_COLOR_DATA_LENGTH, colorDataLength);
}

// Bytes of one channel row, (depth x columns + 7) / 8, in 64 bits so that no
// header can overflow it; negative when depth or columns are.
constexpr int64_t psdChannelRowBytes(int64_t depth, int64_t columns) {
    return (depth * columns + 7) >> 3;
}

// Fits a size in a kernel block request and a 32-bit file offset.
constexpr bool psdFitsInt32(int64_t value) { return value >= 0 && value <= INT32_MAX; }
