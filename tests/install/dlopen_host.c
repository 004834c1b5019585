/* A Linux host that links nothing of psdfilter's and loads both libraries at
 * run time: the module's kernel services must be in the global scope before
 * the module is opened, so it is refused first, then opened after the kernel
 * with RTLD_GLOBAL. Loads one 24-bit file and writes it as PPM.
 *
 * usage: dlopen_host FILE.psd OUT.ppm   (prints the size and first pixel) */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <psdfilter/filter.h>
#include <psdfilter/kernel.h>

typedef struct {
    BitmapRecord bitmap; /* first member: the callback's record is the job */
    FILE* out;
    uint32_t width;
    int32_t rows;
} Job;

static int32_t FLT_CDECL deliverRows(BitmapRecord* bitmap, uint8_t* row, int32_t rowCount, uint32_t userData) {
    Job* job = (Job*)bitmap;
    (void)rowCount, (void)userData;
    if (job->rows++ == 0) printf("first pixel: %u %u %u\n", row[0], row[1], row[2]);
    return fwrite(row, 3, job->width, job->out) == job->width ? FLT_OK : 2;
}

/* dlsym's object pointer to a function pointer, without a cast between the two. */
static void symbol(void* library, const char* name, void* slot, size_t size) {
    void* found = dlsym(library, name);
    memcpy(slot, &found, size);
}

int main(int argc, char** argv) {
    void* kernel;
    void* module;
    KernelOpenFn openFile = NULL;
    KernelCloseFn closeFile = NULL;
    FltInfoFn info = NULL;
    FltLoadFn load = NULL;
    ImageInfo facts;
    InfoRequest ask;
    LoadRequest request;
    static Job job;
    int32_t result;
    if (argc != 3) return 2;

    module = dlopen("libpsdfilter.so.1", RTLD_NOW);
    if (module || !strstr(dlerror(), "undefined symbol: kernel")) {
        printf("the module opened without the kernel services in the global scope\n");
        return 1;
    }
    kernel = dlopen("libqvcore.so.1", RTLD_NOW | RTLD_GLOBAL);
    module = kernel ? dlopen("libpsdfilter.so.1", RTLD_NOW) : NULL;
    if (!module) return printf("%s\n", dlerror()), 1;
    symbol(kernel, "kernelOpen", &openFile, sizeof openFile);
    symbol(kernel, "kernelClose", &closeFile, sizeof closeFile);
    symbol(module, "fltInfo", &info, sizeof info);
    symbol(module, "fltLoad", &load, sizeof load);
    if (!openFile || !closeFile || !info || !load) return printf("a symbol is missing\n"), 1;

    memset(&facts, 0, sizeof facts);
    memset(&ask, 0, sizeof ask);
    ask.file = openFile(argv[1], KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    ask.info = &facts;
    result = ask.file < 0 ? FLT_ERR_OPEN : info(&ask);
    if (ask.file >= 0) closeFile(ask.file);
    if (result != FLT_OK || facts.bitsPerPixel != 24 || facts.width > 65536 || facts.height > 65536)
        return printf("%s: not a 24-bit file this host takes (%d)\n", argv[1], (int)result), 1;
    printf("%s: %u x %u, %d bits per pixel\n", argv[1], facts.width, facts.height, (int)facts.bitsPerPixel);

    job.bitmap.height = (int32_t)facts.height;
    job.bitmap.bitsPerPixel = 24;
    job.bitmap.bytesPerLine = fltPaddedRowBytes(facts.width, 24);
    job.width = facts.width;
    job.out = fopen(argv[2], "wb");
    if (!job.out) return 1;
    fprintf(job.out, "P6\n%u %u\n255\n", facts.width, facts.height);
    request.fileName = argv[1];
    request.bitmap = &job.bitmap;
    request.deliverRows = deliverRows;
    request.userData = 0;
    result = load(&request);
    fclose(job.out);
    dlclose(module);
    dlclose(kernel);
    return result == FLT_OK ? 0 : (printf("not loaded (%d)\n", (int)result), 1);
}
