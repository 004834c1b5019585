// fltSave: writes a host bitmap as a run-length PSD file.
//
// The host's prepareSource hands out the image in the requested depth (the
// prepared bitmap) and a row buffer, fetchRows fills that buffer one row at a
// time, and releaseSource takes both back. The file takes one of four forms:
// 1-bit bitmap, 8-bit greyscale, 8-bit indexed with its 768-byte palette, or
// 24-bit RGB; both sections are empty and the compression word is 1.
//
// Rows are fetched again for every channel, so neither the image nor a plane
// is held: each fetched row is inverted (1 bit, black entry 0) or has its
// channel extracted in place (24 bits), is packed, written at the data
// position, and its count is patched into its slot of the byte-count table.
//
// What a save takes on is kept in one SaveHold and given back by leaveSave:
// once the file exists the order is kernelClose, releaseSource, kernelFree
// of the encode buffer; before, releaseSource and the free of what was
// obtained. releaseSource is called exactly once on every exit after
// prepareSource. A file that fails part-way stays on disk as written.
#include "../interface/filter.h"
#include "../interface/kernel.h"
#include "../reader/psd_layout.h"
#include "channel_extract.h"
#include "packbits_encode.h"

namespace {

// The saver asks for and fetches one row at a time.
constexpr int32_t ROWS_AT_ONCE = 1;

// A 1-bit image whose colour-table entry 0 has another red value is black on
// bit 0 and is inverted: in the file's bitmap mode bit 0 is white.
constexpr uint8_t WHITE_RED = 255;

// What prepareSource hands out; the saver lends the three slots' addresses.
struct SourceSlots {
    BitmapRecord* preparedBitmap;
    uint8_t* rowBuffer;
    uint32_t sourceState;
};

// What a save holds from the prepareSource call on; a null or negative
// member is not held.
struct SaveHold {
    SaveRequest* request;
    SourceSlots slots;
    uint8_t* encodeBuffer;
    int32_t file;
    bool rowsWritten;  // every row went out: only the close can still fail
};

void releaseSource(SaveRequest* request, SourceSlots& slots) {
    request->releaseSource(request->bitmap, &slots.preparedBitmap, &request->flags, &slots.rowBuffer,
                           &slots.sourceState);
}

// Gives back what a save holds, in the fixed order. The kernel may hold
// written bytes until the close, so a close that fails after every row went
// out ends the save with FLT_ERR_WRITE; a failure or a stop value already in
// hand is kept.
int32_t leaveSave(SaveHold& held, int32_t result) {
    const bool closed = held.file < 0 || kernelClose(held.file) >= 0;
    releaseSource(held.request, held.slots);
    if (held.encodeBuffer != nullptr) kernelFree(held.encodeBuffer);
    return held.rowsWritten && !closed ? FLT_ERR_WRITE : result;
}

bool writeAll(int32_t file, const void* data, int32_t count) {
    return kernelWrite(file, data, static_cast<uint32_t>(count)) == count;
}

// The colour-mode data of an indexed file at offset 30: the reds, greens and
// blues of all 256 entries, whatever the bitmap's colour count says, from a
// 768-byte block that is given back whatever happens.
bool writePalette(int32_t file, const BitmapRecord* prepared) {
    uint8_t* const colors = static_cast<uint8_t*>(kernelAlloc(PSD_PALETTE_SIZE));
    if (colors == nullptr) return false;
    bool written = kernelSeek(file, PSD_PALETTE_OFFSET, KERNEL_SEEK_SET) >= 0;
    if (written) {
        for (int32_t i = 0; i < BITMAP_COLOR_ENTRIES; ++i) {
            const RgbQuad& entry = prepared->colorTable[i];
            colors[i] = entry.red;
            colors[PSD_PALETTE_GREEN + i] = entry.green;
            colors[PSD_PALETTE_BLUE + i] = entry.blue;
        }
        written = writeAll(file, colors, PSD_PALETTE_SIZE);
    }
    kernelFree(colors);
    return written;
}

}  // namespace

FLT_EXTERN_C FLT_VISIBLE int32_t FLT_STDCALL fltSave(SaveRequest* request) {
    const int32_t bitsPerPixel = request->bitsPerPixel;
    if (bitsPerPixel != 1 && bitsPerPixel != 8 && bitsPerPixel != 24) return FLT_ERR_DEPTH;
    if (request->fileName == nullptr) return FLT_ERR_NONAME;

    // The slots are cleared for prepareSource, so that releaseSource finds
    // them empty when it failed before filling them.
    BitmapRecord* const bitmap = request->bitmap;
    SaveHold held{request, {nullptr, nullptr, 0}, nullptr, -1, false};
    int32_t result = request->prepareSource(bitmap, &held.slots.preparedBitmap, bitsPerPixel, &request->flags,
                                            &held.slots.rowBuffer, ROWS_AT_ONCE, request->passValue1,
                                            request->passValue2, &held.slots.sourceState);
    if (result < FLT_OK) return leaveSave(held, result);

    if (bitmap->bitsPerPixel == 24 && bitsPerPixel == 24) request->flags |= SAVE_FLAG_24_TO_24;

    BitmapRecord* const prepared = held.slots.preparedBitmap;
    uint8_t* const rowBuffer = held.slots.rowBuffer;
    if (prepared == nullptr || rowBuffer == nullptr) return leaveSave(held, FLT_ERR_NOMEM);

    // The prepared bitmap's sizes are read once: a host that changes them
    // during the save moves no bound. They decide the file; the rows fetched
    // follow the source bitmap, so the two heights must agree for the table
    // to match the data, and every fetched row must hold what is packed from
    // it (the 1-bit row's bytes, or one byte per channel per pixel). The
    // byte-count table must end within a 32-bit offset (the 8-bit forms are
    // bounded by the indexed one, which has the palette); each packed row is
    // checked against that limit as it is written.
    const int32_t width = prepared->width;
    const int32_t height = prepared->height;
    const uint32_t bytesPerLine = prepared->bytesPerLine;
    const int32_t channels = (bitsPerPixel + 7) / 8;
    const int64_t rowBytes = bitsPerPixel == 1 ? (static_cast<int64_t>(width) + 7) / 8 : width;
    if (height != bitmap->height || width < 0 || height < 0 || bytesPerLine < rowBytes * channels) {
        return leaveSave(held, FLT_ERR_WRITE);
    }
    const int64_t encodeBytes =
        bitsPerPixel == 1 ? (2 * (static_cast<int64_t>(width) + 7)) / 8 : 2 * static_cast<int64_t>(width);
    const int64_t dataStart = psdWrittenDataStart(bitsPerPixel == 8 ? PSD_PALETTE_SIZE : 0);
    const int64_t tableEnd = dataStart + static_cast<int64_t>(channels) * height * PSD_BYTE_COUNT_SIZE;
    if (!psdFitsInt32(tableEnd)) return leaveSave(held, FLT_ERR_WRITE);
    if (!psdFitsInt32(encodeBytes)) return leaveSave(held, FLT_ERR_NOMEM);
    const bool invert = bitsPerPixel == 1 && prepared->colorTable[0].red != WHITE_RED;
    const bool bottomUp = bitmap->rowOrder == ROW_ORDER_BOTTOM_UP;

    held.encodeBuffer = static_cast<uint8_t*>(kernelAlloc(static_cast<uint32_t>(encodeBytes)));
    if (held.encodeBuffer == nullptr) return leaveSave(held, FLT_ERR_NOMEM);
    held.file = kernelOpen(request->fileName, KERNEL_OPEN_CREATE, KERNEL_PERMISSION_WRITE);
    if (held.file < 0) return leaveSave(held, FLT_ERR_CREATE);
    const int32_t file = held.file;

    // The form: 8 bits are greyscale when the kernel finds the colour table
    // a grey ramp, else indexed with the palette.
    int16_t depth = 8;
    uint16_t mode = PSD_MODE_RGB;
    uint32_t colorDataLength = 0;
    if (bitsPerPixel == 1) {
        depth = 1;
        mode = PSD_MODE_BITMAP;
    } else if (bitsPerPixel == 8) {
        mode = kernelIsGreyTable(prepared) == 1 ? PSD_MODE_GREYSCALE : PSD_MODE_INDEXED;
        if (mode == PSD_MODE_INDEXED) colorDataLength = PSD_PALETTE_SIZE;
    }

    // Everything in front of the image data: the header block, the palette
    // of an indexed file, both sections empty, compression word 1.
    uint8_t header[PSD_HEADER_BLOCK_SIZE];
    psdPutHeader(header, static_cast<int16_t>(channels), height, static_cast<uint32_t>(width), depth, mode,
                 colorDataLength);
    if (!writeAll(file, header, PSD_HEADER_BLOCK_SIZE)) return leaveSave(held, FLT_ERR_WRITE);
    if (mode == PSD_MODE_INDEXED && !writePalette(file, prepared)) return leaveSave(held, FLT_ERR_WRITE);
    const uint8_t emptySections[PSD_EMPTY_SECTIONS_SIZE] = {};
    if (!writeAll(file, emptySections, PSD_EMPTY_SECTIONS_SIZE)) return leaveSave(held, FLT_ERR_WRITE);
    uint8_t compression[PSD_COMPRESSION_SIZE];
    psdPut16(compression, PSD_COMPRESSION_PACKBITS);
    if (!writeAll(file, compression, PSD_COMPRESSION_SIZE)) return leaveSave(held, FLT_ERR_WRITE);

    // tablePos is the next slot of the byte-count table, dataPos where the
    // next packed row goes; the first packed row lies past the still empty
    // table.
    const int32_t tableStart = kernelSeek(file, 0, KERNEL_SEEK_CUR);
    if (tableStart < 0) return leaveSave(held, FLT_ERR_WRITE);
    int64_t tablePos = tableStart;
    int64_t dataPos = tableStart + static_cast<int64_t>(PSD_BYTE_COUNT_SIZE) * height * channels;

    // Channel by channel, every row in the source's order; a source of no
    // rows leaves prepareSource's result.
    const int32_t firstRow = bottomUp ? height - 1 : 0;
    const int32_t rowStep = bottomUp ? -1 : 1;
    for (int32_t channel = 0; channel < channels; ++channel) {
        int32_t row = firstRow;
        for (int32_t i = 0; i < height; ++i, row += rowStep) {
            result = request->fetchRows(bitmap, prepared, rowBuffer, row, ROWS_AT_ONCE, request->flags,
                                        request->passValue1, request->passValue2);
            if (result != FLT_OK) return leaveSave(held, result);

            // Only the row's bytes reach the file: the 1-bit row complemented
            // where entry 0 is black, or channel c taken out of the pixels.
            if (invert) {
                for (int64_t b = 0; b < rowBytes; ++b) rowBuffer[b] = static_cast<uint8_t>(~rowBuffer[b]);
            } else if (channels > 1) {
                pixelrows::extractChannel(rowBuffer, width, channel);
            }

            // The count is a signed 16-bit number and every position a 32-bit
            // offset: a row that cannot be stored ends the save unwritten.
            const int32_t packed =
                packBitsEncodeRow(rowBuffer, static_cast<int32_t>(rowBytes), held.encodeBuffer);
            if (packed > PSD_MAX_BYTE_COUNT || !psdFitsInt32(dataPos + packed)) {
                return leaveSave(held, FLT_ERR_WRITE);
            }

            // The packed row at the data position, then its count in its slot.
            if (kernelSeek(file, static_cast<int32_t>(dataPos), KERNEL_SEEK_SET) < 0) {
                return leaveSave(held, FLT_ERR_WRITE);
            }
            if (!writeAll(file, held.encodeBuffer, packed)) return leaveSave(held, FLT_ERR_WRITE);
            dataPos += packed;
            uint8_t count[PSD_BYTE_COUNT_SIZE];
            psdPut16(count, static_cast<uint16_t>(packed));
            if (kernelSeek(file, static_cast<int32_t>(tablePos), KERNEL_SEEK_SET) < 0) {
                return leaveSave(held, FLT_ERR_WRITE);
            }
            tablePos += PSD_BYTE_COUNT_SIZE;
            if (!writeAll(file, count, PSD_BYTE_COUNT_SIZE)) return leaveSave(held, FLT_ERR_WRITE);
        }
    }

    held.rowsWritten = true;
    return leaveSave(held, result);
}
