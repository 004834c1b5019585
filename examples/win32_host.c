/* A minimal Win32 host of psdfilter.dll, in C: loads the module with
 * LoadLibrary and resolves fltInfo, fltLoad and fltSave by ordinal (100,
 * 101, 102), as the imaging host does. The kernel services come from
 * QVCORE.dll through its by-ordinal import library (libqvcore_ordinals.a).
 *
 *   win32_host FILE.psd OUT.pnm   describe and load an 8-bit grey or 24-bit
 *                                 RGB file; print its size and first pixel;
 *                                 write it as PGM or PPM
 *   win32_host --save OUT.psd     save a generated 40 x 30 grey picture
 *
 * psdfilter.dll and QVCORE.dll lie beside the program. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include <psdfilter/filter.h>
#include <psdfilter/kernel.h>

/* The stand-in kernel's release of a palette object (QVCORE.dll, by name). */
void FLT_CDECL kernelPaletteRelease(KernelPalette palette);

static FltInfoFn info;
static FltLoadFn load;
static FltSaveFn save;

/* The module keeps nothing between calls: a host may load it once and call
 * it as often as it likes, also from several threads with separate requests. */
static int openModule(void) {
    HMODULE module = LoadLibraryA("psdfilter.dll");
    if (!module) return 0;
    info = (FltInfoFn)GetProcAddress(module, MAKEINTRESOURCEA(FLT_ORDINAL_INFO));
    load = (FltLoadFn)GetProcAddress(module, MAKEINTRESOURCEA(FLT_ORDINAL_LOAD));
    save = (FltSaveFn)GetProcAddress(module, MAKEINTRESOURCEA(FLT_ORDINAL_SAVE));
    return info && load && save;
}

/* A 32-bit host could pass a pointer as userData; the record works on both. */
typedef struct {
    BitmapRecord bitmap;
    FILE* out;
    uint32_t rowBytes; /* pixel bytes of a row, without the padding to 4 */
} LoadJob;

static int32_t FLT_CDECL deliverRows(BitmapRecord* bitmap, uint8_t* row, int32_t rowCount, uint32_t userData) {
    LoadJob* job = (LoadJob*)bitmap;
    (void)rowCount, (void)userData;
    if (ftell(job->out) == 0) { /* every record field is set by the first row */
        if (bitmap->bitsPerPixel == 8 && !(bitmap->flags & BITMAP_FLAG_GREY)) return 2; /* indexed */
        fprintf(job->out, "P%c\n%d %d\n255\n", bitmap->bitsPerPixel == 8 ? '5' : '6', bitmap->infoHeader.biWidth,
                (int)bitmap->height);
        printf(bitmap->bitsPerPixel == 8 ? "first pixel: %u\n" : "first pixel: %u %u %u\n", row[0], row[1], row[2]);
    }
    /* Rows hold R, G, B in file order, the order of PPM samples. */
    return fwrite(row, 1, job->rowBytes, job->out) == job->rowBytes ? FLT_OK : 2;
}

/* fltInfo reports neither the channel count nor the depth, yet they shape
 * the rows: a greyscale file of 16 bits or with alpha is described as 8 bits
 * per pixel and still delivers 2 bytes per pixel. The header says them
 * (big-endian, channels at byte 12, depth at 22); refuse what this host's
 * pictures would get wrong. */
static int rowsAsDescribed(const char* name, int32_t bitsPerPixel) {
    unsigned char header[26];
    FILE* file = fopen(name, "rb");
    const size_t got = file ? fread(header, 1, sizeof header, file) : 0;
    unsigned channels, depth;
    if (file) fclose(file);
    if (got != sizeof header) return 0;
    channels = (unsigned)header[12] << 8 | header[13];
    depth = (unsigned)header[22] << 8 | header[23];
    return depth == 8 && (bitsPerPixel != 8 || channels == 1);
}

static int describeAndLoad(const char* name, const char* outName) {
    ImageInfo facts;
    InfoRequest ask = {0, 0, &facts};
    LoadJob job;
    LoadRequest request;
    int32_t result;
    memset(&facts, 0, sizeof facts);
    memset(&job, 0, sizeof job);
    ask.file = kernelOpen(name, KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    if (ask.file < 0) return 1;
    result = info(&ask);
    kernelClose(ask.file);
    if (result != FLT_OK) { /* fltInfo calls no callback: every result it gives is in the table */
        printf("%s: %s\n", name, fltResultInfo(result) ? fltResultInfo(result)->meaning : "?");
        return 1;
    }
    printf("%s: %u x %u, %d bits per pixel, %s\n", name, facts.width, facts.height, (int)facts.bitsPerPixel,
           facts.compression[0] ? facts.compression : "raw");
    if ((facts.bitsPerPixel != 8 && facts.bitsPerPixel != 24) || facts.width > 65536 || facts.height > 65536 ||
        !rowsAsDescribed(name, facts.bitsPerPixel)) {
        printf("%s: not a picture this host takes\n", name);
        return 1;
    }

    job.bitmap.height = (int32_t)facts.height;
    job.bitmap.bitsPerPixel = facts.bitsPerPixel;
    job.bitmap.bytesPerLine = fltPaddedRowBytes(facts.width, (uint32_t)facts.bitsPerPixel);
    job.bitmap.infoHeader.biWidth = (int32_t)facts.width; /* the loader leaves width and biWidth to the host */
    job.rowBytes = facts.width * (uint32_t)facts.bitsPerPixel / 8;
    job.out = fopen(outName, "wb");
    if (!job.out) return 1;
    request.fileName = name;
    request.bitmap = &job.bitmap;
    request.deliverRows = deliverRows;
    request.userData = 0;
    result = load(&request);
    kernelPaletteRelease(job.bitmap.palette); /* the host's, also after a failure */
    fclose(job.out);
    if (result != FLT_OK) return printf("%s: not loaded (%d)\n", name, (int)result), 1;
    return 0;
}

/* Saving 8 bits: a prepared bitmap with the grey ramp as colour table makes
 * a greyscale file (kernelIsGreyTable says 1); any other table, an indexed one. */
typedef struct {
    BitmapRecord bitmap;
    BitmapRecord prepared;
    uint8_t row[40];
} SaveJob;

static int32_t FLT_CDECL prepareSource(BitmapRecord* bitmap, BitmapRecord** prepared, int32_t bitsPerPixel,
                                       uint32_t* flags, uint8_t** rowBuffer, int32_t rowsAtOnce, uint32_t passValue1,
                                       uint32_t passValue2, uint32_t* sourceState) {
    SaveJob* job = (SaveJob*)bitmap;
    (void)bitsPerPixel, (void)flags, (void)rowsAtOnce, (void)passValue1, (void)passValue2, (void)sourceState;
    job->prepared = job->bitmap;
    kernelFillGreyTable(&job->prepared);
    *prepared = &job->prepared;
    *rowBuffer = job->row;
    return FLT_OK;
}

static int32_t FLT_CDECL fetchRows(BitmapRecord* bitmap, BitmapRecord* prepared, uint8_t* rowBuffer, int32_t row,
                                   int32_t rowCount, uint32_t flags, uint32_t passValue1, uint32_t passValue2) {
    int32_t x;
    (void)bitmap, (void)rowCount, (void)flags, (void)passValue1, (void)passValue2;
    for (x = 0; x < prepared->width; ++x) rowBuffer[x] = (uint8_t)(3 * x + 7 * row);
    return FLT_OK;
}

static int32_t FLT_CDECL releaseSource(BitmapRecord* bitmap, BitmapRecord** prepared, uint32_t* flags,
                                       uint8_t** rowBuffer, uint32_t* sourceState) {
    (void)bitmap, (void)prepared, (void)flags, (void)rowBuffer, (void)sourceState;
    return FLT_OK;
}

static int saveGrey(const char* name) {
    SaveJob job;
    SaveRequest request;
    int32_t result;
    memset(&job, 0, sizeof job);
    memset(&request, 0, sizeof request);
    job.bitmap.width = 40;
    job.bitmap.height = 30;
    job.bitmap.bitsPerPixel = 8;
    job.bitmap.bytesPerLine = fltPaddedRowBytes(40, 8);
    request.fileName = name;
    request.bitmap = &job.bitmap;
    request.bitsPerPixel = 8;
    request.prepareSource = prepareSource;
    request.releaseSource = releaseSource;
    request.fetchRows = fetchRows;
    result = save(&request);
    printf("%s: %s\n", name, result == FLT_OK ? "saved 40 x 30, 8 bits per pixel" : "not saved");
    return result != FLT_OK;
}

int main(int argc, char** argv) {
    if (argc != 3) return fprintf(stderr, "usage: win32_host FILE.psd OUT.pnm | win32_host --save OUT.psd\n"), 2;
    if (!openModule()) return fprintf(stderr, "psdfilter.dll: not loaded or without entry points\n"), 1;
    return strcmp(argv[1], "--save") == 0 ? saveGrey(argv[2]) : describeAndLoad(argv[1], argv[2]);
}
