/* Request records that the host passes to the three entry points, and the
 * host callbacks they name. All fields are the host's, little-endian; on
 * 32-bit builds the offsets are asserted, on 64-bit builds pointer fields
 * widen and every field keeps its order and meaning. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "abi.h"
#include "host_records.h"

/* The host's record of what a file holds, filled by fltInfo. */
typedef struct ImageInfo {
    uint32_t format;         /* 0 */
    uint8_t hostBytes0[16];  /* 4: not touched */
    uint32_t width;          /* 20 */
    uint32_t height;         /* 24 */
    int32_t bitsPerPixel;    /* 28 */
    uint8_t hostBytes1[4];   /* 32: not touched */
    uint32_t imageSize;      /* 36 */
    char compression[20];    /* 40 */
    uint32_t fixedValue1;    /* 60 */
    uint32_t fixedValue2;    /* 64 */
    uint32_t fixedValue3;    /* 68 */
} ImageInfo;

typedef struct InfoRequest {
    uint32_t hostWord0;      /* 0: not touched */
    int32_t file;            /* 4: handle opened by the host */
    ImageInfo* info;         /* 8 */
} InfoRequest;

/* Receives one decoded row; 1 goes on, any other value stops the load. */
typedef int32_t(FLT_CDECL* DeliverRowsFn)(BitmapRecord* bitmap, uint8_t* rowData,
                                          int32_t rowCount, uint32_t userData);

typedef struct LoadRequest {
    const char* fileName;    /* 0 */
    BitmapRecord* bitmap;    /* 4 */
    DeliverRowsFn deliverRows; /* 8 */
    uint32_t userData;       /* 12 */
} LoadRequest;

/* Bit that fltSave sets in SaveRequest::flags when a 24-bit source is saved
 * at 24 bits. */
#define SAVE_FLAG_24_TO_24 0x400u

/* The saver's three callbacks. prepareSource stores the bitmap in the
 * requested depth and a buffer for one of its rows (1 or more goes on);
 * fetchRows fills the buffer with one row (1 goes on); releaseSource gives
 * back what prepareSource handed out, once, also when it failed. */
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

typedef struct SaveRequest {
    const char* fileName;    /* 0 */
    BitmapRecord* bitmap;    /* 4: the source bitmap */
    int32_t bitsPerPixel;    /* 8: 1, 8 or 24 */
    uint32_t hostWord3;      /* 12: not touched */
    uint32_t flags;          /* 16 */
    uint32_t passValue1;     /* 20 */
    uint32_t passValue2;     /* 24 */
    uint8_t hostBytes[512];  /* 28: not touched */
    PrepareSourceFn prepareSource; /* 540 */
    ReleaseSourceFn releaseSource; /* 544 */
    FetchRowsFn fetchRows;   /* 548 */
} SaveRequest;

FLT_LAYOUT_ASSERT(ImageInfo_spans_72_bytes, sizeof(ImageInfo) == 72);
FLT_LAYOUT_ASSERT(ImageInfo_width_at_20, offsetof(ImageInfo, width) == 20);
FLT_LAYOUT_ASSERT(ImageInfo_bitsPerPixel_at_28, offsetof(ImageInfo, bitsPerPixel) == 28);
FLT_LAYOUT_ASSERT(ImageInfo_imageSize_at_36, offsetof(ImageInfo, imageSize) == 36);
FLT_LAYOUT_ASSERT(ImageInfo_compression_at_40, offsetof(ImageInfo, compression) == 40);
FLT_LAYOUT_ASSERT(ImageInfo_fixedValue3_at_68, offsetof(ImageInfo, fixedValue3) == 68);

#if UINTPTR_MAX == 0xFFFFFFFFu
FLT_LAYOUT_ASSERT(InfoRequest_file_at_4, offsetof(InfoRequest, file) == 4);
FLT_LAYOUT_ASSERT(InfoRequest_info_at_8, offsetof(InfoRequest, info) == 8);
FLT_LAYOUT_ASSERT(InfoRequest_spans_12_bytes, sizeof(InfoRequest) == 12);
FLT_LAYOUT_ASSERT(LoadRequest_bitmap_at_4, offsetof(LoadRequest, bitmap) == 4);
FLT_LAYOUT_ASSERT(LoadRequest_deliverRows_at_8, offsetof(LoadRequest, deliverRows) == 8);
FLT_LAYOUT_ASSERT(LoadRequest_userData_at_12, offsetof(LoadRequest, userData) == 12);
FLT_LAYOUT_ASSERT(LoadRequest_spans_16_bytes, sizeof(LoadRequest) == 16);
FLT_LAYOUT_ASSERT(SaveRequest_bitmap_at_4, offsetof(SaveRequest, bitmap) == 4);
FLT_LAYOUT_ASSERT(SaveRequest_bitsPerPixel_at_8, offsetof(SaveRequest, bitsPerPixel) == 8);
FLT_LAYOUT_ASSERT(SaveRequest_flags_at_16, offsetof(SaveRequest, flags) == 16);
FLT_LAYOUT_ASSERT(SaveRequest_passValue1_at_20, offsetof(SaveRequest, passValue1) == 20);
FLT_LAYOUT_ASSERT(SaveRequest_passValue2_at_24, offsetof(SaveRequest, passValue2) == 24);
FLT_LAYOUT_ASSERT(SaveRequest_prepareSource_at_540, offsetof(SaveRequest, prepareSource) == 540);
FLT_LAYOUT_ASSERT(SaveRequest_releaseSource_at_544, offsetof(SaveRequest, releaseSource) == 544);
FLT_LAYOUT_ASSERT(SaveRequest_fetchRows_at_548, offsetof(SaveRequest, fetchRows) == 548);
FLT_LAYOUT_ASSERT(SaveRequest_spans_552_bytes, sizeof(SaveRequest) == 552);
#endif
