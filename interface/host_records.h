/* The host's bitmap record, shared by the loader and the saver.
 *
 * The record belongs to the host: the module reads and writes only the named
 * fields and never allocates or frees one. On 32-bit builds the offsets are
 * those the host was built with (asserted below); on 64-bit builds the
 * palette pointer widens and every field keeps its order and meaning. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "abi.h"

/* The host's format number for PSD files. */
#define PSD_FORMAT_ID 76u

/* Bits of BitmapRecord::flags that the loader sets. */
#define BITMAP_FLAG_GREY 0x100u
#define BITMAP_FLAG_PALETTE 0x800u

/* Values of BitmapRecord::rowOrder. */
#define ROW_ORDER_TOP_DOWN 0u
#define ROW_ORDER_BOTTOM_UP 2u

/* Number of entries in a bitmap's colour table. */
#define BITMAP_COLOR_ENTRIES 256

/* Windows RGBQUAD: one colour-table entry. */
typedef struct RgbQuad {
    uint8_t blue;
    uint8_t green;
    uint8_t red;
    uint8_t reserved;
} RgbQuad;

/* Windows BITMAPINFOHEADER. Packed to 2 so that it stays 40 bytes and
 * starts at offset 84 of the record on every target. */
#pragma pack(push, 2)
typedef struct BitmapInfoHeader {
    uint32_t biSize;
    int32_t biWidth;
    int32_t biHeight;
    uint16_t biPlanes;
    uint16_t biBitCount;
    uint32_t biCompression;
    uint32_t biSizeImage;
    int32_t biXPelsPerMeter;
    int32_t biYPelsPerMeter;
    uint32_t biClrUsed;
    uint32_t biClrImportant;
} BitmapInfoHeader;
#pragma pack(pop)

/* Opaque palette object made by the kernel and owned by the host. */
typedef void* KernelPalette;

typedef struct BitmapRecord {
    uint8_t hostBytes0[40];      /* 0: the host's */
    uint32_t format;             /* 40 */
    int32_t width;               /* 44 */
    int32_t height;              /* 48 */
    int32_t bitsPerPixel;        /* 52 */
    uint32_t bytesPerLine;       /* 56 */
    uint8_t hostBytes1[16];      /* 60: the host's */
    uint32_t flags;              /* 76 */
    uint32_t colorCount;         /* 80 */
    BitmapInfoHeader infoHeader; /* 84 */
    RgbQuad colorTable[BITMAP_COLOR_ENTRIES]; /* 124 */
    KernelPalette palette;       /* 1148 */
    uint8_t hostBytes2[20];      /* 1152: the host's */
    uint32_t rowOrder;           /* 1172 */
    uint32_t auxiliary;          /* 1176 */
} BitmapRecord;

/* Bytes of one stored row of a bitmap: width pixels of bitsPerPixel bits,
 * padded to a multiple of 4 bytes. This is the module's own arithmetic for
 * ImageInfo::imageSize, in unsigned 32 bits, so it wraps for huge widths. */
static inline uint32_t fltPaddedRowBytes(uint32_t width, uint32_t bitsPerPixel) {
    return ((width * bitsPerPixel + 31u) / 32u) * 4u;
}

/* The same rule in 64 bits, for a host that sizes its buffers: it never
 * wraps for 32-bit widths and depths, so a host can refuse what does not fit. */
static inline uint64_t fltPaddedRowBytes64(uint64_t width, uint64_t bitsPerPixel) {
    return ((width * bitsPerPixel + 31u) / 32u) * 4u;
}

FLT_LAYOUT_ASSERT(RgbQuad_is_4_bytes, sizeof(RgbQuad) == 4);
FLT_LAYOUT_ASSERT(BitmapInfoHeader_is_40_bytes, sizeof(BitmapInfoHeader) == 40);
FLT_LAYOUT_ASSERT(BitmapRecord_infoHeader_at_84, offsetof(BitmapRecord, infoHeader) == 84);
FLT_LAYOUT_ASSERT(BitmapRecord_colorTable_at_124, offsetof(BitmapRecord, colorTable) == 124);

#if UINTPTR_MAX == 0xFFFFFFFFu
FLT_LAYOUT_ASSERT(BitmapRecord_format_at_40, offsetof(BitmapRecord, format) == 40);
FLT_LAYOUT_ASSERT(BitmapRecord_width_at_44, offsetof(BitmapRecord, width) == 44);
FLT_LAYOUT_ASSERT(BitmapRecord_height_at_48, offsetof(BitmapRecord, height) == 48);
FLT_LAYOUT_ASSERT(BitmapRecord_bitsPerPixel_at_52, offsetof(BitmapRecord, bitsPerPixel) == 52);
FLT_LAYOUT_ASSERT(BitmapRecord_bytesPerLine_at_56, offsetof(BitmapRecord, bytesPerLine) == 56);
FLT_LAYOUT_ASSERT(BitmapRecord_flags_at_76, offsetof(BitmapRecord, flags) == 76);
FLT_LAYOUT_ASSERT(BitmapRecord_colorCount_at_80, offsetof(BitmapRecord, colorCount) == 80);
FLT_LAYOUT_ASSERT(BitmapRecord_biPlanes_at_96,
                  offsetof(BitmapRecord, infoHeader) + offsetof(BitmapInfoHeader, biPlanes) == 96);
FLT_LAYOUT_ASSERT(BitmapRecord_biBitCount_at_98,
                  offsetof(BitmapRecord, infoHeader) + offsetof(BitmapInfoHeader, biBitCount) == 98);
FLT_LAYOUT_ASSERT(BitmapRecord_biClrImportant_at_120,
                  offsetof(BitmapRecord, infoHeader) + offsetof(BitmapInfoHeader, biClrImportant) == 120);
FLT_LAYOUT_ASSERT(BitmapRecord_palette_at_1148, offsetof(BitmapRecord, palette) == 1148);
FLT_LAYOUT_ASSERT(BitmapRecord_rowOrder_at_1172, offsetof(BitmapRecord, rowOrder) == 1172);
FLT_LAYOUT_ASSERT(BitmapRecord_auxiliary_at_1176, offsetof(BitmapRecord, auxiliary) == 1176);
FLT_LAYOUT_ASSERT(BitmapRecord_spans_1180_bytes, sizeof(BitmapRecord) == 1180);
#endif
