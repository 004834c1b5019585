/* A minimal host of the psdfilter module on Linux, in C.
 *
 *   native_host FILE.psd OUT.pnm   describe FILE.psd, load it, print its size
 *                                  and first pixel, write it as PBM, PGM or PPM
 *   native_host --save OUT.psd     save a generated 64 x 48 RGB picture
 *
 * Build: cc native_host.c $(pkg-config --cflags --libs psdfilter psdfilter-qvcore)
 * or with CMake: find_package(psdfilter) and link psdfilter::psdfilter and
 * psdfilter::qvcore (the kernel services the module calls). */
#include <stdio.h>
#include <string.h>

#include <psdfilter/filter.h>
#include <psdfilter/kernel.h>

/* The stand-in kernel's release of a palette object (another kernel has its own). */
void FLT_CDECL kernelPaletteRelease(KernelPalette palette);

/* The module hands every callback the request's bitmap record unchanged;
 * userData is only 32 bits, too small for a pointer here. So each job keeps
 * its record as its first member: the record's address is the job's. */
typedef struct {
    BitmapRecord bitmap;
    FILE* out;
    uint32_t width;
    int32_t rows;
} LoadJob;

static int report(const char* what, int32_t result) {
    const FltResultInfo* entry = fltResultInfo(result);
    fprintf(stderr, "%s: %s (%d): %s\n", what, entry ? entry->name : "stopped by the host", (int)result,
            entry ? entry->meaning : "the host's own value");
    return 1;
}

/* Rows come top row first, channels in file order (R, G, B), one at a time in
 * the same buffer: take what is needed before returning. */
static int32_t FLT_CDECL deliverRows(BitmapRecord* bitmap, uint8_t* row, int32_t rowCount, uint32_t userData) {
    LoadJob* job = (LoadJob*)bitmap;
    const uint32_t samples = (uint32_t)bitmap->bitsPerPixel / 8;
    const int grey = (bitmap->flags & BITMAP_FLAG_GREY) != 0;
    uint32_t x;
    (void)rowCount, (void)userData; /* always 1 row; no user value in this host */
    if (job->rows++ == 0) { /* every record field is set by the first row */
        if (bitmap->bitsPerPixel == 8 && !grey && !(bitmap->flags & BITMAP_FLAG_PALETTE)) return 2;
        fprintf(job->out, "P%c\n%u %d\n%s", bitmap->bitsPerPixel == 1 ? '4' : grey ? '5' : '6', job->width,
                (int)bitmap->height, bitmap->bitsPerPixel == 1 ? "" : "255\n");
        if (bitmap->bitsPerPixel == 8 && !grey)
            printf("first pixel: %u %u %u\n", bitmap->colorTable[row[0]].red, bitmap->colorTable[row[0]].green,
                   bitmap->colorTable[row[0]].blue);
        else if (bitmap->bitsPerPixel == 1 || grey)
            printf("first pixel: %u\n", bitmap->bitsPerPixel == 1 ? row[0] >> 7 : row[0]);
        else
            printf("first pixel: %u %u %u\n", row[0], row[1], row[2]);
    }
    if (bitmap->bitsPerPixel == 1 || grey) { /* PBM, like the file, takes a set bit as black */
        fwrite(row, 1, bitmap->bitsPerPixel == 1 ? (job->width + 7) / 8 : job->width, job->out);
    } else if (samples == 1) { /* indexed: colour-table entries hold blue, green, red */
        for (x = 0; x < job->width; ++x) {
            const RgbQuad* c = &bitmap->colorTable[row[x]];
            const uint8_t rgb[3] = {c->red, c->green, c->blue};
            fwrite(rgb, 1, 3, job->out);
        }
    } else { /* 24 or 32 bits: R, G, B and, at 32, a fourth byte left out */
        for (x = 0; x < job->width; ++x) fwrite(row + x * samples, 1, 3, job->out);
    }
    return FLT_OK;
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
    return bitsPerPixel == 1 ? depth == 1 : depth == 8 && (bitsPerPixel != 8 || channels == 1);
}

static int load(const char* name, const char* outName) {
    ImageInfo info;
    InfoRequest ask;
    LoadJob job;
    LoadRequest request;
    uint64_t rowBytes;
    int32_t result;
    memset(&info, 0, sizeof info);
    memset(&ask, 0, sizeof ask);
    memset(&job, 0, sizeof job);

    /* Describe: the host opens the file; fltInfo reads it and never closes it. */
    ask.file = kernelOpen(name, KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    if (ask.file < 0) return report(name, FLT_ERR_OPEN);
    ask.info = &info;
    result = fltInfo(&ask);
    kernelClose(ask.file);
    if (result != FLT_OK) return report(name, result);
    printf("%s: %u x %u, %d bits per pixel, %s\n", name, info.width, info.height, (int)info.bitsPerPixel,
           info.compression[0] ? info.compression : "raw");

    /* Size the bitmap in 64 bits: imageSize and the row rule wrap at 32. */
    rowBytes = fltPaddedRowBytes64(info.width, (uint32_t)info.bitsPerPixel);
    if (rowBytes > UINT32_MAX || info.height > INT32_MAX ||
        (info.bitsPerPixel != 1 && info.bitsPerPixel != 8 && info.bitsPerPixel != 24 && info.bitsPerPixel != 32) ||
        !rowsAsDescribed(name, info.bitsPerPixel)) {
        fprintf(stderr, "%s: not a picture this host takes\n", name);
        return 1;
    }
    job.bitmap.height = (int32_t)info.height;
    job.bitmap.bitsPerPixel = info.bitsPerPixel;
    job.bitmap.bytesPerLine = (uint32_t)rowBytes;
    job.width = info.width;
    job.out = fopen(outName, "wb");
    if (!job.out) return report(outName, FLT_ERR_CREATE);

    /* Load: the module opens the file by name and delivers rows. */
    request.fileName = name;
    request.bitmap = &job.bitmap;
    request.deliverRows = deliverRows;
    request.userData = 0;
    result = fltLoad(&request);
    kernelPaletteRelease(job.bitmap.palette); /* the host's, also after a failure */
    fclose(job.out);
    return result == FLT_OK ? 0 : report(name, result);
}

/* Saving: the source bitmap is its own prepared bitmap, already 24-bit. */
typedef struct {
    BitmapRecord bitmap;
    uint8_t row[64 * 3];
} SaveJob;

static int32_t FLT_CDECL prepareSource(BitmapRecord* bitmap, BitmapRecord** prepared, int32_t bitsPerPixel,
                                       uint32_t* flags, uint8_t** rowBuffer, int32_t rowsAtOnce, uint32_t passValue1,
                                       uint32_t passValue2, uint32_t* sourceState) {
    (void)bitsPerPixel, (void)flags, (void)rowsAtOnce, (void)passValue1, (void)passValue2;
    *prepared = bitmap;
    *rowBuffer = ((SaveJob*)bitmap)->row;
    *sourceState = 0;
    return FLT_OK;
}

static int32_t FLT_CDECL fetchRows(BitmapRecord* bitmap, BitmapRecord* prepared, uint8_t* rowBuffer, int32_t row,
                                   int32_t rowCount, uint32_t flags, uint32_t passValue1, uint32_t passValue2) {
    int32_t x;
    (void)bitmap, (void)rowCount, (void)flags, (void)passValue1, (void)passValue2;
    for (x = 0; x < prepared->width; ++x) { /* R, G, B: the file's channels 0, 1, 2 */
        rowBuffer[3 * x] = (uint8_t)(4 * x);
        rowBuffer[3 * x + 1] = (uint8_t)(5 * row);
        rowBuffer[3 * x + 2] = (uint8_t)(2 * (x + row));
    }
    return FLT_OK;
}

static int32_t FLT_CDECL releaseSource(BitmapRecord* bitmap, BitmapRecord** prepared, uint32_t* flags,
                                       uint8_t** rowBuffer, uint32_t* sourceState) {
    (void)bitmap, (void)prepared, (void)flags, (void)sourceState;
    *rowBuffer = NULL; /* nothing to free: the buffer is the job's */
    return FLT_OK;
}

static int save(const char* name) {
    SaveJob job;
    SaveRequest request;
    int32_t result;
    memset(&job, 0, sizeof job);
    memset(&request, 0, sizeof request);
    job.bitmap.width = 64;
    job.bitmap.height = 48;
    job.bitmap.bitsPerPixel = 24;
    job.bitmap.bytesPerLine = fltPaddedRowBytes(64, 24);
    job.bitmap.rowOrder = ROW_ORDER_TOP_DOWN;
    request.fileName = name;
    request.bitmap = &job.bitmap;
    request.bitsPerPixel = 24;
    request.prepareSource = prepareSource;
    request.releaseSource = releaseSource;
    request.fetchRows = fetchRows;
    result = fltSave(&request);
    if (result != FLT_OK) return report(name, result);
    printf("%s: saved 64 x 48, 24 bits per pixel\n", name);
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "--save") == 0) return save(argv[2]);
    if (argc == 3) return load(argv[1], argv[2]);
    fprintf(stderr, "usage: native_host FILE.psd OUT.pnm | native_host --save OUT.psd\n");
    return 2;
}
