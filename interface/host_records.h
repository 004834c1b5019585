// The host's bitmap record, shared by the loader and the saver.
//
// The record belongs to the host: the module reads and writes only the named
// fields and never allocates or frees one. On 32-bit builds the offsets are
// those the host was built with (asserted below); on 64-bit builds the
// palette pointer widens and every field keeps its order and meaning.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The host's format number for PSD files.
constexpr uint32_t PSD_FORMAT_ID = 76;

// Bits of BitmapRecord::flags that the loader sets.
constexpr uint32_t BITMAP_FLAG_GREY = 0x100;
constexpr uint32_t BITMAP_FLAG_PALETTE = 0x800;

// Values of BitmapRecord::rowOrder.
constexpr uint32_t ROW_ORDER_TOP_DOWN = 0;
constexpr uint32_t ROW_ORDER_BOTTOM_UP = 2;

// Number of entries in a bitmap's colour table.
constexpr int32_t BITMAP_COLOR_ENTRIES = 256;

// Windows RGBQUAD: one colour-table entry.
struct RgbQuad {
    uint8_t blue;
    uint8_t green;
    uint8_t red;
    uint8_t reserved;
};

// Windows BITMAPINFOHEADER. Packed to 2 so that it stays 40 bytes and
// starts at offset 84 of the record on every target.
#pragma pack(push, 2)
struct BitmapInfoHeader {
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
};
#pragma pack(pop)

// Opaque palette object made by the kernel and owned by the host.
typedef void* KernelPalette;

struct BitmapRecord {
    uint8_t hostBytes0[40];      // 0: the host's
    uint32_t format;             // 40
    int32_t width;               // 44
    int32_t height;              // 48
    int32_t bitsPerPixel;        // 52
    uint32_t bytesPerLine;       // 56
    uint8_t hostBytes1[16];      // 60: the host's
    uint32_t flags;              // 76
    uint32_t colorCount;         // 80
    BitmapInfoHeader infoHeader; // 84
    RgbQuad colorTable[BITMAP_COLOR_ENTRIES]; // 124
    KernelPalette palette;       // 1148
    uint8_t hostBytes2[20];      // 1152: the host's
    uint32_t rowOrder;           // 1172
    uint32_t auxiliary;          // 1176
};

// Bytes of one stored row of a bitmap: width pixels of bitsPerPixel bits,
// padded to a multiple of 4 bytes. This is the module's own arithmetic for
// ImageInfo::imageSize, in unsigned 32 bits, so it wraps for huge widths.
static inline uint32_t fltPaddedRowBytes(uint32_t width, uint32_t bitsPerPixel) {
    return ((width * bitsPerPixel + 31u) / 32u) * 4u;
}

// The same rule in 64 bits, for a host that sizes its buffers: it never
// wraps for 32-bit widths and depths, so a host can refuse what does not fit.
static inline uint64_t fltPaddedRowBytes64(uint64_t width, uint64_t bitsPerPixel) {
    return ((width * bitsPerPixel + 31u) / 32u) * 4u;
}

static_assert(sizeof(RgbQuad) == 4, "RGBQUAD is 4 bytes");
static_assert(sizeof(BitmapInfoHeader) == 40, "BITMAPINFOHEADER is 40 bytes");
static_assert(offsetof(BitmapRecord, infoHeader) == 84, "infoHeader offset");
static_assert(offsetof(BitmapRecord, colorTable) == 124, "colorTable offset");

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(BitmapRecord, format) == 40, "format offset");
static_assert(offsetof(BitmapRecord, width) == 44, "width offset");
static_assert(offsetof(BitmapRecord, height) == 48, "height offset");
static_assert(offsetof(BitmapRecord, bitsPerPixel) == 52, "bitsPerPixel offset");
static_assert(offsetof(BitmapRecord, bytesPerLine) == 56, "bytesPerLine offset");
static_assert(offsetof(BitmapRecord, flags) == 76, "flags offset");
static_assert(offsetof(BitmapRecord, colorCount) == 80, "colorCount offset");
static_assert(offsetof(BitmapRecord, infoHeader) + offsetof(BitmapInfoHeader, biPlanes) == 96,
              "biPlanes offset");
static_assert(offsetof(BitmapRecord, infoHeader) + offsetof(BitmapInfoHeader, biBitCount) == 98,
              "biBitCount offset");
static_assert(offsetof(BitmapRecord, infoHeader) + offsetof(BitmapInfoHeader, biClrImportant) == 120,
              "biClrImportant offset");
static_assert(offsetof(BitmapRecord, palette) == 1148, "palette offset");
static_assert(offsetof(BitmapRecord, rowOrder) == 1172, "rowOrder offset");
static_assert(offsetof(BitmapRecord, auxiliary) == 1176, "auxiliary offset");
static_assert(sizeof(BitmapRecord) == 1180, "a record spans 1180 bytes");
#endif
