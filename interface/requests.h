// Request records that the host passes to the three entry points, and the
// host callbacks they name. All fields are the host's, little-endian; on
// 32-bit builds the offsets are asserted, on 64-bit builds pointer fields
// widen and every field keeps its order and meaning.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "abi.h"
#include "host_records.h"

// The host's record of what a file holds, filled by fltInfo.
struct ImageInfo {
    uint32_t format;         // 0
    uint8_t hostBytes0[16];  // 4: not touched
    uint32_t width;          // 20
    uint32_t height;         // 24
    int32_t bitsPerPixel;    // 28
    uint8_t hostBytes1[4];   // 32: not touched
    uint32_t imageSize;      // 36
    char compression[20];    // 40
    uint32_t fixedValue1;    // 60
    uint32_t fixedValue2;    // 64
    uint32_t fixedValue3;    // 68
};

struct InfoRequest {
    uint32_t hostWord0;      // 0: not touched
    int32_t file;            // 4: handle opened by the host
    ImageInfo* info;         // 8
};

// Receives one decoded row; 1 goes on, any other value stops the load.
typedef int32_t(FLT_CDECL* DeliverRowsFn)(BitmapRecord* bitmap, uint8_t* rowData,
                                          int32_t rowCount, uint32_t userData);

struct LoadRequest {
    const char* fileName;    // 0
    BitmapRecord* bitmap;    // 4
    DeliverRowsFn deliverRows; // 8
    uint32_t userData;       // 12
};

// Bit that fltSave sets in SaveRequest::flags when a 24-bit source is saved
// at 24 bits.
constexpr uint32_t SAVE_FLAG_24_TO_24 = 0x400;

typedef int32_t(FLT_CDECL* PrepareSourceFn)(BitmapRecord* bitmap, BitmapRecord** preparedBitmap,
                                            int32_t bitsPerPixel, uint32_t* flags,
                                            uint8_t** rowBuffer, int32_t rowsAtOnce,
                                            uint32_t passValue1, uint32_t passValue2,
                                            uint32_t* sourceState);
typedef int32_t(FLT_CDECL* ReleaseSourceFn)(BitmapRecord* bitmap, BitmapRecord** preparedBitmap,
                                            uint32_t* flags, uint8_t** rowBuffer,
                                            uint32_t* sourceState);
typedef int32_t(FLT_CDECL* FetchRowsFn)(BitmapRecord* bitmap, BitmapRecord* preparedBitmap,
                                        uint8_t* rowBuffer, int32_t row, int32_t rowCount,
                                        uint32_t flags, uint32_t passValue1, uint32_t passValue2);

struct SaveRequest {
    const char* fileName;    // 0
    BitmapRecord* bitmap;    // 4: the source bitmap
    int32_t bitsPerPixel;    // 8: 1, 8 or 24
    uint32_t hostWord3;      // 12: not touched
    uint32_t flags;          // 16
    uint32_t passValue1;     // 20
    uint32_t passValue2;     // 24
    uint8_t hostBytes[512];  // 28: not touched
    PrepareSourceFn prepareSource; // 540
    ReleaseSourceFn releaseSource; // 544
    FetchRowsFn fetchRows;   // 548
};

static_assert(sizeof(ImageInfo) == 72, "ImageInfo spans 72 bytes");
static_assert(offsetof(ImageInfo, width) == 20, "width offset");
static_assert(offsetof(ImageInfo, bitsPerPixel) == 28, "bitsPerPixel offset");
static_assert(offsetof(ImageInfo, imageSize) == 36, "imageSize offset");
static_assert(offsetof(ImageInfo, compression) == 40, "compression offset");
static_assert(offsetof(ImageInfo, fixedValue3) == 68, "fixedValue3 offset");

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(InfoRequest, file) == 4, "file offset");
static_assert(offsetof(InfoRequest, info) == 8, "info offset");
static_assert(sizeof(InfoRequest) == 12, "InfoRequest spans 12 bytes");
static_assert(offsetof(LoadRequest, bitmap) == 4, "bitmap offset");
static_assert(offsetof(LoadRequest, deliverRows) == 8, "deliverRows offset");
static_assert(offsetof(LoadRequest, userData) == 12, "userData offset");
static_assert(sizeof(LoadRequest) == 16, "LoadRequest spans 16 bytes");
static_assert(offsetof(SaveRequest, bitmap) == 4, "bitmap offset");
static_assert(offsetof(SaveRequest, bitsPerPixel) == 8, "bitsPerPixel offset");
static_assert(offsetof(SaveRequest, flags) == 16, "flags offset");
static_assert(offsetof(SaveRequest, passValue1) == 20, "passValue1 offset");
static_assert(offsetof(SaveRequest, passValue2) == 24, "passValue2 offset");
static_assert(offsetof(SaveRequest, prepareSource) == 540, "prepareSource offset");
static_assert(offsetof(SaveRequest, releaseSource) == 544, "releaseSource offset");
static_assert(offsetof(SaveRequest, fetchRows) == 548, "fetchRows offset");
static_assert(sizeof(SaveRequest) == 552, "SaveRequest spans 552 bytes");
#endif
