// fltLoad: loads the composite image of a PSD file into a host bitmap, one
// interleaved pixel row at a time.
//
// Opens the file by name, reads the header block, steps over the sections
// in front of the image data, writes the bitmap record's format, colour and
// info-header fields, then gathers every row from the channel planes (raw,
// or PackBits rows found through the byte-count table), spreads channel c of
// it to bytes c, c + channels, ... of the row buffer and hands the row to
// deliverRows. Memory is one row buffer and one channel (or packed) row,
// whatever the image size.
//
// Every exit gives back what it holds in the order it was taken on: the
// file (kernelClose), the duty to call kernelLoadFinished (from the first
// record write on), the first buffer, the row buffer.
#include "../interface/filter.h"
#include "../interface/kernel.h"
#include "packbits_decode.h"
#include "psd_layout.h"
#include "psd_sections.h"

#include <stddef.h>
#include <string.h>

namespace {

// The run-length path never reads the fourth channel: its counts are not
// read, its positions do not move and byte 3 of every pixel keeps what the
// row buffer held.
constexpr int32_t SKIPPED_PACKED_CHANNEL = 3;

// What infoHeader gets besides the bit count.
constexpr uint32_t INFO_HEADER_SIZE = 40;
constexpr uint16_t INFO_HEADER_PLANES = 1;

bool supportedBitsPerPixel(int32_t bitsPerPixel) {
    switch (bitsPerPixel) {
        case 1: case 4: case 8: case 16: case 24: case 32: return true;
        default: return false;
    }
}

bool readExactly(int32_t file, void* buffer, int32_t count) { return psdReadExactly(file, buffer, count); }

// Seeks to an absolute image-data position worked out in 64 bits. A
// position that a 32-bit seek cannot reach lies past any readable file and
// reads as cut short (FLT_ERR_READ); a seek that fails is FLT_ERR_SEEK, so
// that no row is read from the wrong place.
int32_t seekTo(int32_t file, int64_t position) {
    if (!psdFitsInt32(position)) return FLT_ERR_READ;
    if (psdSeekFailed(kernelSeek(file, static_cast<int32_t>(position), KERNEL_SEEK_SET))) return FLT_ERR_SEEK;
    return FLT_OK;
}

// Byte i of a channel row to byte i * stride of the row buffer.
void spreadChannelRow(const uint8_t* from, uint8_t* to, int32_t stride, int32_t count) {
    if (stride == 1) {
        memcpy(to, from, static_cast<size_t>(count));
        return;
    }
    const ptrdiff_t step = stride;
    ptrdiff_t at = 0;
    for (int32_t i = 0; i < count; ++i, at += step) to[at] = from[i];
}

int32_t finishLoad(int32_t file, BitmapRecord* bitmap, void* firstBuffer, void* rowBuffer, int32_t result) {
    kernelClose(file);
    kernelLoadFinished(bitmap);
    if (firstBuffer != nullptr) kernelFree(firstBuffer);
    if (rowBuffer != nullptr) kernelFree(rowBuffer);
    return result;
}

// Geometry of the image data, from a header that passed the sanity checks.
struct ImageData {
    int64_t start;           // imageDataStart
    int32_t channels;        // 1 .. 32767 (raw), 1 .. PSD_MAX_CHANNELS (run-length)
    int32_t rows;            // 0 or more
    int32_t channelRowBytes; // fits a block
};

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
    // are unsigned 16-bit numbers, so the sum is the true position even
    // when a count of 32768 or more lies in a row that is never loaded.
    for (int32_t k = 1; k < channels; ++k) {
        const int32_t placed = seekTo(file, countPos[k - 1]);
        if (placed != FLT_OK) return placed;
        int64_t sum = 0;
        for (int32_t r = 0; r < data.rows; ++r) {
            uint8_t count[PSD_BYTE_COUNT_SIZE];
            if (!readExactly(file, count, PSD_BYTE_COUNT_SIZE)) return FLT_ERR_READ;
            sum += psdGet16(count);
        }
        dataPos[k] = dataPos[k - 1] + sum;
    }

    for (int32_t r = 0; r < bitmap->height; ++r) {
        for (int32_t c = 0; c < channels; ++c) {
            if (c == SKIPPED_PACKED_CHANNEL) continue;
            uint8_t count[PSD_BYTE_COUNT_SIZE];
            int32_t placed = seekTo(file, countPos[c]);
            if (placed != FLT_OK) return placed;
            if (!readExactly(file, count, PSD_BYTE_COUNT_SIZE)) return FLT_ERR_READ;
            countPos[c] += PSD_BYTE_COUNT_SIZE;
            // Counts are taken as signed 16-bit numbers: 32768 and more is
            // never read.
            const int32_t n = psdGet16(count);
            if (n > PSD_MAX_BYTE_COUNT) return FLT_ERR_READ;
            placed = seekTo(file, dataPos[c]);
            if (placed != FLT_OK) return placed;
            if (!readExactly(file, packedRow, n)) return FLT_ERR_READ;
            dataPos[c] += n;
            if (packBitsDecodeRow(packedRow, n, rowBuffer + c, channels, data.channelRowBytes) !=
                data.channelRowBytes) {
                return FLT_ROW_UNDECODABLE;
            }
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

    for (int32_t r = 0; r < bitmap->height; ++r) {
        int64_t position = data.start + static_cast<int64_t>(r) * rowBytes;
        const int32_t placed = seekTo(file, position);
        if (placed != FLT_OK) return placed;
        if (!readExactly(file, planeRow, rowBytes)) return FLT_ERR_READ;
        spreadChannelRow(planeRow, rowBuffer, channels, rowBytes);
        for (int32_t c = 1; c < channels; ++c) {
            position += planeBytes;
            if (!psdFitsInt32(position)) return FLT_ERR_READ;
            if (psdSeekFailed(kernelSeek(file, static_cast<int32_t>(skip), KERNEL_SEEK_CUR))) return FLT_ERR_SEEK;
            if (!readExactly(file, planeRow, rowBytes)) return FLT_ERR_READ;
            spreadChannelRow(planeRow, rowBuffer + c, channels, rowBytes);
        }
        const int32_t delivered = request->deliverRows(bitmap, rowBuffer, 1, request->userData);
        if (delivered != FLT_OK) return delivered;
    }
    return FLT_OK;
}

}  // namespace

FLT_EXTERN_C FLT_VISIBLE int32_t FLT_STDCALL fltLoad(LoadRequest* request) {
    BitmapRecord* bitmap = request->bitmap;

    // 1-2: the depth gates everything, before the file name is looked at.
    const int32_t bitsPerPixel = bitmap->bitsPerPixel;
    if (!supportedBitsPerPixel(bitsPerPixel)) return FLT_ERR_DEPTH;

    // 3-4
    if (request->fileName == nullptr) return FLT_ERR_NONAME;
    const int32_t file = kernelOpen(request->fileName, KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    if (file < 0) return FLT_ERR_OPEN;

    // 5-6: the header block, numbers in host order.
    uint8_t block[PSD_HEADER_BLOCK_SIZE];
    if (!readExactly(file, block, PSD_HEADER_BLOCK_SIZE)) {
        kernelClose(file);
        return FLT_ERR_READ;
    }
    const PsdHeader header = psdParseHeader(block);

    // 7-10: step over the colour-mode data, the image resources and the
    // layer and mask information; read the compression word as it stands.
    uint8_t compression[PSD_COMPRESSION_SIZE];
    const int32_t stepped = psdStepToImageData(file, header.colorDataLength, compression);
    if (stepped != FLT_OK) {
        kernelClose(file);
        return stepped;
    }

    // 11
    const int32_t imageDataStart = kernelSeek(file, 0, KERNEL_SEEK_CUR);
    if (psdSeekFailed(imageDataStart)) {
        kernelClose(file);
        return FLT_ERR_SEEK;
    }

    // 12: group 1 of the record; from here on every exit calls
    // kernelLoadFinished.
    bitmap->rowOrder = ROW_ORDER_TOP_DOWN;
    bitmap->auxiliary = 0;
    bitmap->format = PSD_FORMAT_ID;
    bitmap->colorCount = 0;

    // 13: colours by colour mode.
    switch (header.mode) {
        case PSD_MODE_INDEXED: {
            bitmap->flags |= BITMAP_FLAG_PALETTE;
            // The palette is the 768 bytes at offset 30, whatever the
            // colour-mode data length says.
            if (psdSeekFailed(kernelSeek(file, PSD_PALETTE_OFFSET, KERNEL_SEEK_SET))) {
                return finishLoad(file, bitmap, nullptr, nullptr, FLT_ERR_SEEK);
            }
            uint8_t palette[PSD_PALETTE_SIZE];
            if (!readExactly(file, palette, PSD_PALETTE_SIZE)) {
                return finishLoad(file, bitmap, nullptr, nullptr, FLT_ERR_READ);
            }
            for (int32_t i = 0; i < BITMAP_COLOR_ENTRIES; ++i) {
                RgbQuad& entry = bitmap->colorTable[i];
                entry.blue = palette[PSD_PALETTE_BLUE + i];
                entry.green = palette[PSD_PALETTE_GREEN + i];
                entry.red = palette[i];
                entry.reserved = 0;
            }
            bitmap->colorCount = BITMAP_COLOR_ENTRIES;
            bitmap->palette = kernelPaletteFromTable(bitmap->colorTable, BITMAP_COLOR_ENTRIES);
            break;
        }
        case PSD_MODE_BITMAP: {
            // A clear bit is white; entry 1 and entry 0's reserved byte are
            // the host's.
            bitmap->flags |= BITMAP_FLAG_PALETTE;
            RgbQuad& white = bitmap->colorTable[0];
            white.blue = 255;
            white.green = 255;
            white.red = 255;
            bitmap->colorCount = 2;
            bitmap->palette = kernelPaletteFromTable(bitmap->colorTable, 2);
            break;
        }
        case PSD_MODE_GREYSCALE:
        case PSD_MODE_DUOTONE:
            bitmap->flags |= BITMAP_FLAG_PALETTE;
            bitmap->flags |= BITMAP_FLAG_GREY;
            bitmap->palette = kernelGreyPalette(8);
            bitmap->colorCount = BITMAP_COLOR_ENTRIES;
            kernelFillGreyTable(bitmap);
            break;
        default:
            break;  // no colour table: RGB, CMYK, multichannel, Lab ...
    }

    // 14: the info header; width, height and image size are the host's.
    BitmapInfoHeader& info = bitmap->infoHeader;
    info.biSize = INFO_HEADER_SIZE;
    info.biBitCount = static_cast<uint16_t>(bitsPerPixel);
    info.biPlanes = INFO_HEADER_PLANES;
    info.biCompression = 0;
    info.biXPelsPerMeter = 0;
    info.biYPelsPerMeter = 0;
    info.biClrUsed = 0;
    info.biClrImportant = 0;

    // 15: any non-zero compression word is PackBits.
    const bool packed = compression[0] != 0 || compression[1] != 0;

    // A header the row loops cannot stand on. The byte-count positions are
    // kept per channel for at most PSD_MAX_CHANNELS channels.
    if (header.channels < 1 || header.rows < 0 || header.columns > static_cast<uint32_t>(INT32_MAX) ||
        header.depth < 0 || (packed && header.channels > PSD_MAX_CHANNELS)) {
        return finishLoad(file, bitmap, nullptr, nullptr, FLT_ERR_VARIANT);
    }

    // The packed-row buffer holds the longest count that is read, so every
    // readable packed row fits (at depth 1 a row of 1 to 4 pixels packs to
    // 2 bytes, and writers may add bytes after the completing packet). The
    // row buffer holds the host's line and every byte the spread writes.
    const int64_t channelRowBytes = psdChannelRowBytes(header.depth, header.columns);
    const int64_t spreadBytes = static_cast<int64_t>(header.channels) * channelRowBytes;
    const int64_t firstBufferBytes = packed ? PSD_MAX_BYTE_COUNT : channelRowBytes;
    const int64_t rowBufferBytes = spreadBytes > bitmap->bytesPerLine ? spreadBytes : bitmap->bytesPerLine;
    if (!psdFitsInt32(firstBufferBytes) || !psdFitsInt32(rowBufferBytes)) {
        return finishLoad(file, bitmap, nullptr, nullptr, FLT_ERR_NOMEM);
    }

    uint8_t* firstBuffer = static_cast<uint8_t*>(kernelAlloc(static_cast<uint32_t>(firstBufferBytes)));
    if (firstBuffer == nullptr) return finishLoad(file, bitmap, nullptr, nullptr, FLT_ERR_NOMEM);
    uint8_t* rowBuffer = static_cast<uint8_t*>(kernelAlloc(static_cast<uint32_t>(rowBufferBytes)));
    if (rowBuffer == nullptr) return finishLoad(file, bitmap, firstBuffer, nullptr, FLT_ERR_NOMEM);
    // Cleared once: a byte that no channel writes (the fourth channel on the
    // run-length path, the rest of a line wider than the channels' bytes)
    // reaches the host as 0, never as what the allocator left there.
    memset(rowBuffer, 0, static_cast<size_t>(rowBufferBytes));

    const ImageData data{imageDataStart, header.channels, header.rows, static_cast<int32_t>(channelRowBytes)};
    const int32_t result = packed ? deliverPackedRows(request, file, data, firstBuffer, rowBuffer)
                                  : deliverRawRows(request, file, data, firstBuffer, rowBuffer);
    return finishLoad(file, bitmap, firstBuffer, rowBuffer, result);
}
