// Reading a PSD file through the kernel up to its image data: the steps that
// the information query and the loader share.
#pragma once

#include <stdint.h>

#include "../interface/kernel.h"
#include "../interface/results.h"
#include "psd_layout.h"

// A kernel read that moved exactly count bytes.
inline bool psdReadExactly(int32_t file, void* buffer, int32_t count) {
    return kernelRead(file, buffer, static_cast<uint32_t>(count)) == count;
}

// A kernel seek's result: the new position, or a negative value when the
// seek failed.
inline bool psdSeekFailed(int32_t position) { return position < 0; }

// Steps over length bytes with a relative seek (none for 0); the length
// goes to the seek unchanged, as a signed 32-bit offset. False when the
// seek fails.
inline bool psdSkipBytes(int32_t file, uint32_t length) {
    return length == 0 || !psdSeekFailed(kernelSeek(file, static_cast<int32_t>(length), KERNEL_SEEK_CUR));
}

// Reads a 4-byte section length and steps over that many bytes.
inline int32_t psdStepOverSection(int32_t file) {
    uint8_t length[PSD_SECTION_LENGTH_SIZE];
    if (!psdReadExactly(file, length, PSD_SECTION_LENGTH_SIZE)) return FLT_ERR_READ;
    return psdSkipBytes(file, psdGet32(length)) ? FLT_OK : FLT_ERR_SEEK;
}

// From just after the header block to imageDataStart: steps over the
// colour-mode data, the image resources and the layer and mask information,
// then reads the compression word as it stands. FLT_ERR_READ when a length
// or the word is cut short, FLT_ERR_SEEK when a step fails, so that nothing
// is read from the wrong place.
inline int32_t psdStepToImageData(int32_t file, uint32_t colorDataLength,
                                  uint8_t compression[PSD_COMPRESSION_SIZE]) {
    if (!psdSkipBytes(file, colorDataLength)) return FLT_ERR_SEEK;
    int32_t result = psdStepOverSection(file);  // image resources
    if (result != FLT_OK) return result;
    result = psdStepOverSection(file);  // layer and mask information
    if (result != FLT_OK) return result;
    if (!psdReadExactly(file, compression, PSD_COMPRESSION_SIZE)) return FLT_ERR_READ;
    return FLT_OK;
}
