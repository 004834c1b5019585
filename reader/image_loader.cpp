// fltLoad: loads the composite image of a PSD file into a host bitmap, one
// interleaved pixel row at a time.
//
// Opens the file by name, reads the header block, steps over the sections
// in front of the image data, writes the bitmap record's format, colour and
// info-header fields, then gathers every row from the channel planes (raw,
// or PackBits rows found through the byte-count table), spreads channel c of
// it to bytes c, c + channels, ... of the row buffer and hands the row to
// deliverRows. Channel 0 of a row also writes 0 to the bytes between its
// places (stores only, no look at what the buffer holds); the later
// channels then fill their places (a run-length row ORs its bytes into the
// cleared places, which needs no mask). Memory is one row buffer and one
// channel (or packed) row, whatever the image size.
//
// What a load takes on is kept in one LoadHold and given back by leaveLoad,
// on every exit, in the order it was taken on: the file (kernelClose), the
// duty to call kernelLoadFinished (from the first record write on), the
// first buffer, the row buffer.
#include "../interface/filter.h"
#include "../interface/kernel.h"
#include "packbits_decode.h"
#include "psd_layout.h"
#include "psd_sections.h"
#include "row_spread.h"

#include <stddef.h>
#include <string.h>

namespace {

// The run-length path never reads the fourth channel: its counts are not
// read, its positions do not move and byte 3 of every pixel is 0, as the
// cleared row buffer has it and channel 0 writes it again.
constexpr int32_t SKIPPED_PACKED_CHANNEL = 3;

// What infoHeader gets besides the bit count.
constexpr uint32_t INFO_HEADER_SIZE = 40;
constexpr uint16_t INFO_HEADER_PLANES = 1;

// The grey palette object is always asked for at 8 bits, whatever the
// bitmap's depth.
constexpr int32_t GREY_PALETTE_BITS = 8;

// Entries of a bitmap-mode colour table: white and black.
constexpr int32_t BITMAP_MODE_ENTRIES = 2;

// What a load holds; a null or negative member is not held.
struct LoadHold {
    int32_t file;
    BitmapRecord* loadFinished;  // the record kernelLoadFinished is owed for
    uint8_t* firstBuffer;        // packed-row or plane-row buffer
    uint8_t* rowBuffer;
};

// Gives back what a load holds, in the order it was taken on.
int32_t leaveLoad(const LoadHold& held, int32_t result) {
    if (held.file >= 0) kernelClose(held.file);
    if (held.loadFinished != nullptr) kernelLoadFinished(held.loadFinished);
    if (held.firstBuffer != nullptr) kernelFree(held.firstBuffer);
    if (held.rowBuffer != nullptr) kernelFree(held.rowBuffer);
    return result;
}

bool supportedBitsPerPixel(int32_t bitsPerPixel) {
    switch (bitsPerPixel) {
        case 1: case 4: case 8: case 16: case 24: case 32: return true;
        default: return false;
    }
}

// Seeks to an absolute image-data position worked out in 64 bits. A
// position that a 32-bit seek cannot reach lies past any readable file and
// reads as cut short (FLT_ERR_READ); a seek that fails is FLT_ERR_SEEK, so
// that no row is read from the wrong place.
int32_t seekTo(int32_t file, int64_t position) {
    if (!psdFitsInt32(position)) return FLT_ERR_READ;
    if (psdSeekFailed(kernelSeek(file, static_cast<int32_t>(position), KERNEL_SEEK_SET))) return FLT_ERR_SEEK;
    return FLT_OK;
}

// Reads count bytes at an absolute position: seekTo's failure, or
// FLT_ERR_READ when the read is cut short.
int32_t readAt(int32_t file, int64_t position, void* buffer, int32_t count) {
    const int32_t placed = seekTo(file, position);
    if (placed != FLT_OK) return placed;
    return psdReadExactly(file, buffer, count) ? FLT_OK : FLT_ERR_READ;
}

// Colours by the file's colour mode: the flag bits are only ever added, the
// palette object is stored unchecked. An indexed file's palette is the 768
// bytes at offset 30, whatever the colour-mode data length says; the flag
// is set before they are read.
int32_t setUpColours(int32_t file, BitmapRecord* bitmap, uint16_t mode) {
    switch (mode) {
        case PSD_MODE_INDEXED: {
            bitmap->flags |= BITMAP_FLAG_PALETTE;
            if (psdSeekFailed(kernelSeek(file, PSD_PALETTE_OFFSET, KERNEL_SEEK_SET))) return FLT_ERR_SEEK;
            uint8_t palette[PSD_PALETTE_SIZE];
            if (!psdReadExactly(file, palette, PSD_PALETTE_SIZE)) return FLT_ERR_READ;
            for (int32_t i = 0; i < BITMAP_COLOR_ENTRIES; ++i) {
                RgbQuad& entry = bitmap->colorTable[i];
                entry.blue = palette[PSD_PALETTE_BLUE + i];
                entry.green = palette[PSD_PALETTE_GREEN + i];
                entry.red = palette[i];
                entry.reserved = 0;
            }
            bitmap->colorCount = BITMAP_COLOR_ENTRIES;
            bitmap->palette = kernelPaletteFromTable(bitmap->colorTable, BITMAP_COLOR_ENTRIES);
            return FLT_OK;
        }
        case PSD_MODE_BITMAP: {
            // A clear bit is white; entry 1 and entry 0's reserved byte are
            // the host's.
            bitmap->flags |= BITMAP_FLAG_PALETTE;
            RgbQuad& white = bitmap->colorTable[0];
            white.blue = 255;
            white.green = 255;
            white.red = 255;
            bitmap->colorCount = BITMAP_MODE_ENTRIES;
            bitmap->palette = kernelPaletteFromTable(bitmap->colorTable, BITMAP_MODE_ENTRIES);
            return FLT_OK;
        }
        case PSD_MODE_GREYSCALE:
        case PSD_MODE_DUOTONE:
            // The kernel writes the grey entries.
            bitmap->flags |= BITMAP_FLAG_PALETTE;
            bitmap->flags |= BITMAP_FLAG_GREY;
            bitmap->palette = kernelGreyPalette(GREY_PALETTE_BITS);
            bitmap->colorCount = BITMAP_COLOR_ENTRIES;
            kernelFillGreyTable(bitmap);
            return FLT_OK;
        default:
            return FLT_OK;  // no colour table: RGB, CMYK, multichannel, Lab ...
    }
}

// The info header; its width, height and image size are the host's.
void fillInfoHeader(BitmapInfoHeader& info, int32_t bitsPerPixel) {
    info.biSize = INFO_HEADER_SIZE;
    info.biBitCount = static_cast<uint16_t>(bitsPerPixel);
    info.biPlanes = INFO_HEADER_PLANES;
    info.biCompression = 0;
    info.biXPelsPerMeter = 0;
    info.biYPelsPerMeter = 0;
    info.biClrUsed = 0;
    info.biClrImportant = 0;
}

// Geometry of the image data, from a header that passed the sanity checks.
struct ImageData {
    int64_t start;           // imageDataStart
    int32_t channels;        // 1 .. 32767 (raw), 1 .. PSD_MAX_CHANNELS (run-length)
    int32_t rows;            // 0 or more
    int32_t channelRowBytes; // fits a block
};

// After channel 0's clearing decode, the bytes of the last pixel after its
// channel-0 byte, which that decode does not reach: now every place of the
// later channels holds 0 and they OR their bytes in.
void clearLastPixel(uint8_t* rowBuffer, int32_t channels, int32_t channelRowBytes) {
    if (channelRowBytes < 1) return;
    const ptrdiff_t last = static_cast<ptrdiff_t>(channelRowBytes - 1) * channels;
    memset(rowBuffer + last + 1, 0, static_cast<size_t>(channels - 1));
}

// Run-length rows. countPos[c] and dataPos[c] are where channel c's next
// byte count and next packed row lie; both move on one row at a time.
int32_t deliverPackedRows(const LoadRequest* request, int32_t file, const ImageData& data, uint8_t* packedRow,
                          uint8_t* rowBuffer) {
    BitmapRecord* bitmap = request->bitmap;
    const int32_t channels = data.channels;
    const int64_t tableBytesPerChannel = static_cast<int64_t>(PSD_BYTE_COUNT_SIZE) * data.rows;

    int64_t countPos[PSD_MAX_CHANNELS];
    int64_t dataPos[PSD_MAX_CHANNELS];
    countPos[0] = data.start;
    for (int32_t c = 1; c < channels; ++c) countPos[c] = countPos[c - 1] + tableBytesPerChannel;
    dataPos[0] = data.start + tableBytesPerChannel * channels;

    // Channel k's packed rows start after all of channel k - 1's. Counts
    // are summed as unsigned 16-bit numbers, so the sum is the true position
    // even when a count of 32768 or more lies in a row that is never loaded.
    for (int32_t k = 1; k < channels; ++k) {
        const int32_t placed = seekTo(file, countPos[k - 1]);
        if (placed != FLT_OK) return placed;
        int64_t sum = 0;
        for (int32_t r = 0; r < data.rows; ++r) {
            uint8_t count[PSD_BYTE_COUNT_SIZE];
            if (!psdReadExactly(file, count, PSD_BYTE_COUNT_SIZE)) return FLT_ERR_READ;
            sum += psdGet16(count);
        }
        dataPos[k] = dataPos[k - 1] + sum;
    }

    // The host's height is read again before every row.
    for (int32_t r = 0; r < bitmap->height; ++r) {
        for (int32_t c = 0; c < channels; ++c) {
            if (c == SKIPPED_PACKED_CHANNEL) continue;
            uint8_t count[PSD_BYTE_COUNT_SIZE];
            const int32_t countRead = readAt(file, countPos[c], count, PSD_BYTE_COUNT_SIZE);
            if (countRead != FLT_OK) return countRead;
            countPos[c] += PSD_BYTE_COUNT_SIZE;
            // Counts are taken as signed 16-bit numbers: 32768 and more is
            // never read.
            const int32_t n = psdGet16(count);
            if (n > PSD_MAX_BYTE_COUNT) return FLT_ERR_READ;
            const int32_t rowRead = readAt(file, dataPos[c], packedRow, n);
            if (rowRead != FLT_OK) return rowRead;
            dataPos[c] += n;
            const int32_t produced =
                c == 0 ? packBitsDecodeRowClearing(packedRow, n, rowBuffer, channels, data.channelRowBytes)
                       : packBitsDecodeRowOr(packedRow, n, rowBuffer + c, channels, data.channelRowBytes);
            if (produced != data.channelRowBytes) return FLT_ROW_UNDECODABLE;
            if (c == 0) clearLastPixel(rowBuffer, channels, data.channelRowBytes);
        }
        const int32_t delivered = request->deliverRows(bitmap, rowBuffer, 1, request->userData);
        if (delivered != FLT_OK) return delivered;
    }
    return FLT_OK;
}

// Raw rows: one absolute seek per row to channel 0's row, then a relative
// skip over the rest of the plane to each further channel's row.
int32_t deliverRawRows(const LoadRequest* request, int32_t file, const ImageData& data, uint8_t* planeRow,
                       uint8_t* rowBuffer) {
    BitmapRecord* bitmap = request->bitmap;
    const int32_t channels = data.channels;
    const int32_t rowBytes = data.channelRowBytes;
    const int64_t planeBytes = static_cast<int64_t>(data.rows) * rowBytes;
    // (rows - 1) x channelRowBytes; whenever the position it leads to fits
    // a 32-bit seek, so does the skip.
    const int64_t skip = planeBytes - rowBytes;

    // The host's height is read again before every row.
    for (int32_t r = 0; r < bitmap->height; ++r) {
        int64_t position = data.start + static_cast<int64_t>(r) * rowBytes;
        const int32_t rowRead = readAt(file, position, planeRow, rowBytes);
        if (rowRead != FLT_OK) return rowRead;
        spreadChannelRowClearing(planeRow, rowBytes, rowBuffer, channels);
        for (int32_t c = 1; c < channels; ++c) {
            position += planeBytes;
            if (!psdFitsInt32(position)) return FLT_ERR_READ;
            if (psdSeekFailed(kernelSeek(file, static_cast<int32_t>(skip), KERNEL_SEEK_CUR))) return FLT_ERR_SEEK;
            if (!psdReadExactly(file, planeRow, rowBytes)) return FLT_ERR_READ;
            spreadChannelRow(planeRow, rowBytes, rowBuffer + c, channels);
        }
        const int32_t delivered = request->deliverRows(bitmap, rowBuffer, 1, request->userData);
        if (delivered != FLT_OK) return delivered;
    }
    return FLT_OK;
}

}  // namespace

FLT_EXTERN_C FLT_VISIBLE int32_t FLT_STDCALL fltLoad(LoadRequest* request) {
    BitmapRecord* bitmap = request->bitmap;
    LoadHold held{-1, nullptr, nullptr, nullptr};

    // The depth gates everything, before the file name is looked at.
    const int32_t bitsPerPixel = bitmap->bitsPerPixel;
    if (!supportedBitsPerPixel(bitsPerPixel)) return leaveLoad(held, FLT_ERR_DEPTH);
    if (request->fileName == nullptr) return leaveLoad(held, FLT_ERR_NONAME);
    held.file = kernelOpen(request->fileName, KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    if (held.file < 0) return leaveLoad(held, FLT_ERR_OPEN);

    // Up to the image data: the header block, numbers in host order; the
    // sections stepped over; the compression word as it stands; the
    // position of the image data. A failure here leaves the record as the
    // host passed it.
    uint8_t block[PSD_HEADER_BLOCK_SIZE];
    if (!psdReadExactly(held.file, block, PSD_HEADER_BLOCK_SIZE)) return leaveLoad(held, FLT_ERR_READ);
    const PsdHeader header = psdParseHeader(block);
    uint8_t compression[PSD_COMPRESSION_SIZE];
    const int32_t stepped = psdStepToImageData(held.file, header.colorDataLength, compression);
    if (stepped != FLT_OK) return leaveLoad(held, stepped);
    const int32_t imageDataStart = kernelSeek(held.file, 0, KERNEL_SEEK_CUR);
    if (psdSeekFailed(imageDataStart)) return leaveLoad(held, FLT_ERR_SEEK);

    // The record's format fields; from here on every exit owes the kernel
    // its kernelLoadFinished.
    bitmap->rowOrder = ROW_ORDER_TOP_DOWN;
    bitmap->auxiliary = 0;
    bitmap->format = PSD_FORMAT_ID;
    bitmap->colorCount = 0;
    held.loadFinished = bitmap;

    const int32_t coloured = setUpColours(held.file, bitmap, header.mode);
    if (coloured != FLT_OK) return leaveLoad(held, coloured);
    fillInfoHeader(bitmap->infoHeader, bitsPerPixel);

    // Any non-zero compression word is PackBits. A header the row loops
    // cannot stand on is refused; the byte-count positions are kept for at
    // most PSD_MAX_CHANNELS channels.
    const bool packed = compression[0] != 0 || compression[1] != 0;
    if (header.channels < 1 || header.rows < 0 || header.columns > static_cast<uint32_t>(INT32_MAX) ||
        header.depth < 0 || (packed && header.channels > PSD_MAX_CHANNELS)) {
        return leaveLoad(held, FLT_ERR_VARIANT);
    }

    // The packed-row buffer holds the longest count that is read, so every
    // readable packed row fits (at depth 1 a row of 1 to 4 pixels packs to
    // 2 bytes, and writers may add bytes after the completing packet). The
    // row buffer holds the host's line and every byte the spread writes.
    const int64_t channelRowBytes = psdChannelRowBytes(header.depth, header.columns);
    const int64_t spreadBytes = static_cast<int64_t>(header.channels) * channelRowBytes;
    const int64_t firstBufferBytes = packed ? PSD_MAX_BYTE_COUNT : channelRowBytes;
    const int64_t rowBufferBytes = spreadBytes > bitmap->bytesPerLine ? spreadBytes : bitmap->bytesPerLine;
    if (!psdFitsInt32(firstBufferBytes) || !psdFitsInt32(rowBufferBytes)) return leaveLoad(held, FLT_ERR_NOMEM);
    held.firstBuffer = static_cast<uint8_t*>(kernelAlloc(static_cast<uint32_t>(firstBufferBytes)));
    if (held.firstBuffer == nullptr) return leaveLoad(held, FLT_ERR_NOMEM);
    held.rowBuffer = static_cast<uint8_t*>(kernelAlloc(static_cast<uint32_t>(rowBufferBytes)));
    if (held.rowBuffer == nullptr) return leaveLoad(held, FLT_ERR_NOMEM);
    // Cleared once: a byte that no channel writes (the fourth channel on the
    // run-length path, the rest of a line wider than the channels' bytes)
    // reaches the host as 0, never as what the allocator left there.
    memset(held.rowBuffer, 0, static_cast<size_t>(rowBufferBytes));

    const ImageData data{imageDataStart, header.channels, header.rows, static_cast<int32_t>(channelRowBytes)};
    const int32_t result = packed ? deliverPackedRows(request, held.file, data, held.firstBuffer, held.rowBuffer)
                                  : deliverRawRows(request, held.file, data, held.firstBuffer, held.rowBuffer);
    return leaveLoad(held, result);
}
