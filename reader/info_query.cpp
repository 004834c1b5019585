// fltInfo: describes a PSD file that the host has opened.
//
// Reads the header block and the three section lengths (40 bytes in reads of
// 30, 4, 4 and 2), steps over the sections with relative seeks, fills the
// named ImageInfo fields and leaves the handle at imageDataStart. The handle
// is the host's and is never closed.
#include "../interface/filter.h"
#include "../interface/kernel.h"
#include "../interface/text.h"
#include "psd_layout.h"

namespace {

constexpr char RUN_LENGTH_NAME[] = "Run Length";

// Reads one 4-byte section length and steps over the section.
bool skipSection(int32_t file) {
    uint8_t length[PSD_SECTION_LENGTH_SIZE];
    if (kernelRead(file, length, sizeof length) != PSD_SECTION_LENGTH_SIZE) return false;
    uint32_t value = psdGet32(length);
    if (value != 0) kernelSeek(file, static_cast<int32_t>(value), KERNEL_SEEK_CUR);
    return true;
}

}  // namespace

FLT_EXTERN_C FLT_VISIBLE int32_t FLT_STDCALL fltInfo(InfoRequest* request) {
    const int32_t file = request->file;
    ImageInfo* info = request->info;

    kernelSeek(file, 0, KERNEL_SEEK_SET);

    uint8_t block[PSD_HEADER_BLOCK_SIZE];
    if (kernelRead(file, block, sizeof block) != PSD_HEADER_BLOCK_SIZE) return FLT_ERR_READ;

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
    if (header.channels == 8) {
        bitsPerPixel = 8;
    } else if (header.mode == PSD_MODE_GREYSCALE) {
        bitsPerPixel = 8;
    } else if (header.channels > 4) {
        return FLT_ERR_VARIANT;
    } else {
        bitsPerPixel = static_cast<int32_t>(header.depth) * static_cast<int32_t>(header.channels);
    }
    info->bitsPerPixel = bitsPerPixel;

    // A row padded to 4 bytes, times the rows; unsigned 32-bit, wrapping.
    const uint32_t rowBits = info->width * static_cast<uint32_t>(info->bitsPerPixel);
    info->imageSize = ((rowBits + 31u) / 32u) * 4u * info->height;

    info->fixedValue1 = 0;
    info->fixedValue2 = 0;

    if (header.colorDataLength != 0) {
        kernelSeek(file, static_cast<int32_t>(header.colorDataLength), KERNEL_SEEK_CUR);
    }
    if (!skipSection(file)) return FLT_ERR_READ;  // image resources
    if (!skipSection(file)) return FLT_ERR_READ;  // layer and mask information

    uint8_t compression[PSD_COMPRESSION_SIZE];
    if (kernelRead(file, compression, sizeof compression) != PSD_COMPRESSION_SIZE) return FLT_ERR_READ;
    if (compression[0] != 0 || compression[1] != 0) fltCopyText(info->compression, RUN_LENGTH_NAME);

    info->fixedValue3 = 1;
    return FLT_OK;
}
