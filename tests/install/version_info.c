/* Reads the version resource of a DLL the way Windows hosts and installers
 * do (GetFileVersionInfo, VerQueryValue) and compares it with the project's
 * version: the fixed file and product versions and the string table's
 * FileVersion, ProductVersion, ProductName and FileDescription.
 *
 * usage: version_info DLL */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "psdfilter/version.h"

/* Mismatches found so far. The comparisons go on after one, so a single run reports each
   difference, and main turns a count above 0 into exit status 1. */
static int failures;

/* Looks key up in the string table 040904B0 (US English, Unicode). A key the table lacks counts as
   a failure, like a text that differs, and strcmp runs only once the query has succeeded. The
   fixed part of the path takes 25 characters, which leaves 54 for key. */
static void expectText(void* data, const char* key, const char* want) {
    char path[80];
    char* value = NULL;
    UINT length = 0;
    snprintf(path, sizeof path, "\\StringFileInfo\\040904B0\\%s", key);
    if (!VerQueryValueA(data, path, (void**)&value, &length) || strcmp(value, want) != 0) {
        printf("FAIL: %s is \"%s\", not \"%s\"\n", key, value ? value : "(none)", want);
        ++failures;
    }
}

int main(int argc, char** argv) {
    static char data[16384];
    VS_FIXEDFILEINFO* fixed = NULL;
    UINT length = 0;
    /* Each DWORD packs two 16-bit parts, the more significant one on top: version 1.2.3 gives high
       0x00010002 and low 0x00030000, so the fourth part must be 0. */
    const DWORD high = (PSDFILTER_VERSION_MAJOR << 16) | PSDFILTER_VERSION_MINOR;
    const DWORD low = PSDFILTER_VERSION_PATCH << 16;
    DWORD size;
    if (argc != 2) return 2;
    size = GetFileVersionInfoSizeA(argv[1], NULL);
    if (size == 0 || size > sizeof data || !GetFileVersionInfoA(argv[1], 0, sizeof data, data)) {
        printf("FAIL: %s has no version resource (%lu)\n", argv[1], (unsigned long)GetLastError());
        return 1;
    }
    /* The root block is the fixed structure. Its length is tested before the fields are read, and
       fixed points into data, so nothing is freed. */
    if (!VerQueryValueA(data, "\\", (void**)&fixed, &length) || length < sizeof *fixed) {
        printf("FAIL: no fixed file information\n");
        return 1;
    }
    if (fixed->dwFileVersionMS != high || fixed->dwFileVersionLS != low || fixed->dwProductVersionMS != high ||
        fixed->dwProductVersionLS != low || fixed->dwFileType != VFT_DLL) {
        printf("FAIL: fixed versions %08lx %08lx, product %08lx %08lx, type %lu\n",
               (unsigned long)fixed->dwFileVersionMS, (unsigned long)fixed->dwFileVersionLS,
               (unsigned long)fixed->dwProductVersionMS, (unsigned long)fixed->dwProductVersionLS,
               (unsigned long)fixed->dwFileType);
        ++failures;
    }
    expectText(data, "FileVersion", PSDFILTER_VERSION_STRING);
    expectText(data, "ProductVersion", PSDFILTER_VERSION_STRING);
    expectText(data, "ProductName", "psdfilter");
    expectText(data, "FileDescription", "PSD file-format filter module");
    expectText(data, "OriginalFilename", "psdfilter.dll");
    printf("%d failures\n", failures);
    return failures != 0;
}
