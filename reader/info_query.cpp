// fltInfo: describes a PSD file that the host has opened.
//
// Reads the header block and the three section lengths (40 bytes in reads of
// 30, 4, 4 and 2), steps over the sections with relative seeks, fills the
// named ImageInfo fields and leaves the handle at imageDataStart. The handle
// is the host's and is never closed. A seek that fails ends the query with
// FLT_ERR_SEEK, so that nothing read from the wrong place is reported.
#include "../interface/filter.h"
#include "../interface/kernel.h"
#include "../interface/text.h"
#include "psd_layout.h"
#include "psd_sections.h"

namespace {

constexpr char RUN_LENGTH_NAME[] = "Run Length";

// Greyscale files, and files of exactly 8 channels, are described as 8 bits
// per pixel whatever their depth; other files of more than 4 channels are
// not described.
constexpr int16_t DESCRIBED_AS_8_BITS_CHANNELS = 8;
constexpr int16_t MOST_CHANNELS_DESCRIBED = 4;

}  // namespace

FLT_EXTERN_C FLT_VISIBLE int32_t FLT_STDCALL fltInfo(InfoRequest* request) {
    const int32_t file = request->file;
    ImageInfo* info = request->info;

    // From the start of the file, wherever the host left the position.
    if (psdSeekFailed(kernelSeek(file, 0, KERNEL_SEEK_SET))) return FLT_ERR_SEEK;

    uint8_t block[PSD_HEADER_BLOCK_SIZE];
    if (!psdReadExactly(file, block, PSD_HEADER_BLOCK_SIZE)) return FLT_ERR_READ;

    // The signature byte by byte, then the version and the colour mode:
    // modes above RGB, as signed 16-bit numbers, are not described.
    for (int32_t i = 0; i < 4; ++i) {
        if (block[PSD_OFFSET_SIGNATURE + i] != static_cast<uint8_t>(PSD_SIGNATURE[i])) return FLT_ERR_NOTPSD;
    }
    const PsdHeader header = psdParseHeader(block);
    if (header.version != PSD_VERSION) return FLT_ERR_NOTPSD;
    if (static_cast<int16_t>(header.mode) > static_cast<int16_t>(PSD_MODE_RGB)) return FLT_ERR_VARIANT;

    info->format = PSD_FORMAT_ID;
    info->width = header.columns;
    info->height = static_cast<uint32_t>(header.rows);

    int32_t bitsPerPixel;
    if (header.channels == DESCRIBED_AS_8_BITS_CHANNELS || header.mode == PSD_MODE_GREYSCALE) {
        bitsPerPixel = 8;
    } else if (header.channels > MOST_CHANNELS_DESCRIBED) {
        return FLT_ERR_VARIANT;
    } else {
        bitsPerPixel = static_cast<int32_t>(header.depth) * static_cast<int32_t>(header.channels);
    }
    info->bitsPerPixel = bitsPerPixel;
    // Rows padded to 4 bytes, times the rows, in wrapping 32-bit arithmetic
    // on the fields just written.
    info->imageSize = fltPaddedRowBytes(info->width, static_cast<uint32_t>(info->bitsPerPixel)) * info->height;
    info->fixedValue1 = 0;
    info->fixedValue2 = 0;

    uint8_t compression[PSD_COMPRESSION_SIZE];
    const int32_t stepped = psdStepToImageData(file, header.colorDataLength, compression);
    if (stepped != FLT_OK) return stepped;

    // Any compression word but 0 is PackBits; for raw data the host's text
    // stays.
    if (compression[0] != 0 || compression[1] != 0) fltCopyText(info->compression, RUN_LENGTH_NAME);
    info->fixedValue3 = 1;
    return FLT_OK;
}
