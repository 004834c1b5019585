/* Resolves the twelve kernel services from QVCORE.dll by their ordinals into
 * the public header's pointer types and calls each many times: a wrong
 * ordinal shows as a wrong result, a wrong calling convention as a stack
 * that drifts until the program fails.
 *
 * usage: kernel_by_ordinal SCRATCH_FILE */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "interface/kernel.h"

static int failures;

static void expect(int ok, const char* what) {
    if (!ok && failures++ < 20) printf("FAIL: %s\n", what);
}

/* Through void (*)(void), the type that converts to any function pointer
 * without a warning. */
#define RESOLVE(type, ordinal) ((type)(void (*)(void))GetProcAddress(kernel, MAKEINTRESOURCEA(ordinal)))

int main(int argc, char** argv) {
    HMODULE kernel = LoadLibraryA("QVCORE.dll");
    KernelOpenFn open = RESOLVE(KernelOpenFn, KERNEL_ORDINAL_OPEN);
    KernelReadFn read = RESOLVE(KernelReadFn, KERNEL_ORDINAL_READ);
    KernelSeekFn seek = RESOLVE(KernelSeekFn, KERNEL_ORDINAL_SEEK);
    KernelWriteFn write = RESOLVE(KernelWriteFn, KERNEL_ORDINAL_WRITE);
    KernelCloseFn close = RESOLVE(KernelCloseFn, KERNEL_ORDINAL_CLOSE);
    KernelAllocFn alloc = RESOLVE(KernelAllocFn, KERNEL_ORDINAL_ALLOC);
    KernelFreeFn release = RESOLVE(KernelFreeFn, KERNEL_ORDINAL_FREE);
    KernelPaletteFromTableFn paletteFromTable = RESOLVE(KernelPaletteFromTableFn, KERNEL_ORDINAL_PALETTE_FROM_TABLE);
    KernelGreyPaletteFn greyPalette = RESOLVE(KernelGreyPaletteFn, KERNEL_ORDINAL_GREY_PALETTE);
    KernelFillGreyTableFn fillGreyTable = RESOLVE(KernelFillGreyTableFn, KERNEL_ORDINAL_FILL_GREY_TABLE);
    KernelIsGreyTableFn isGreyTable = RESOLVE(KernelIsGreyTableFn, KERNEL_ORDINAL_IS_GREY_TABLE);
    KernelLoadFinishedFn loadFinished = RESOLVE(KernelLoadFinishedFn, KERNEL_ORDINAL_LOAD_FINISHED);
    static BitmapRecord bitmap;
    char bytes[8];
    int32_t handle;
    int round;

    if (argc != 2) return 2;
    if (!kernel || !open || !read || !seek || !write || !close || !alloc || !release || !paletteFromTable ||
        !greyPalette || !fillGreyTable || !isGreyTable || !loadFinished) {
        printf("FAIL: a service is not exported at its ordinal\n");
        return 1;
    }
    for (round = 0; round < 2000; ++round) {
        void* block;
        handle = open(argv[1], KERNEL_OPEN_CREATE, KERNEL_PERMISSION_WRITE);
        expect(handle >= 0, "kernelOpen creates the file");
        expect(write(handle, "8BPS", 4) == 4, "kernelWrite writes 4 bytes");
        expect(seek(handle, 0, KERNEL_SEEK_CUR) == 4, "kernelSeek reports the position");
        expect(seek(handle, 1, KERNEL_SEEK_SET) == 1, "kernelSeek moves from the start");
        close(handle);
        handle = open(argv[1], KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
        expect(handle >= 0, "kernelOpen opens the file for reading");
        expect(read(handle, bytes, 8) == 4 && memcmp(bytes, "8BPS", 4) == 0, "kernelRead reads what was written");
        close(handle);

        block = alloc(64);
        expect(block != NULL, "kernelAlloc gives a block");
        if (block) release(block);

        memset(&bitmap, 0, sizeof bitmap);
        fillGreyTable(&bitmap);
        expect(bitmap.colorTable[200].red == 200 && bitmap.colorTable[200].blue == 200, "kernelFillGreyTable");
        expect(isGreyTable(&bitmap) == 1, "kernelIsGreyTable on the grey ramp");
        bitmap.colorTable[9].green = 1;
        expect(isGreyTable(&bitmap) != 1, "kernelIsGreyTable on another table");
        if (round == 0) { /* palette objects stay with the host; make only a few */
            expect(paletteFromTable(bitmap.colorTable, 256) != NULL, "kernelPaletteFromTable");
            expect(greyPalette(8) != NULL, "kernelGreyPalette");
        }
        loadFinished(&bitmap);
    }
    printf("%d failures\n", failures);
    return failures != 0;
}
