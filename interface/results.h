/* Result codes of the three entry points: the one table.
 *
 * 1 is success, negative values are the module's failures, 0 comes only from
 * a run-length row that does not decode, and a host callback's own value is
 * passed back unchanged. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
enum : int32_t {
#else
enum {
#endif
    FLT_OK = 1,
    /* A run-length row that does not decode to exactly its channel row. */
    FLT_ROW_UNDECODABLE = 0,
    FLT_ERR_NOMEM = -1,
    FLT_ERR_SEEK = -4,
    FLT_ERR_WRITE = -5,
    FLT_ERR_READ = -7,
    FLT_ERR_NONAME = -8,
    FLT_ERR_NOTPSD = -9,
    FLT_ERR_OPEN = -10,
    FLT_ERR_CREATE = -14,
    FLT_ERR_VARIANT = -16,
    FLT_ERR_DEPTH = -27
};

typedef struct FltResultInfo {
    int32_t value;
    const char* name;
    const char* meaning;
} FltResultInfo;

/* Names and meanings for hosts that report a result to a person. */
static const FltResultInfo FLT_RESULTS[] = {
    {FLT_OK, "FLT_OK", "The job is done."},
    {FLT_ROW_UNDECODABLE, "FLT_ROW_UNDECODABLE",
     "A row of a run-length file does not decode to exactly the bytes of its channel row."},
    {FLT_ERR_NOMEM, "FLT_ERR_NOMEM", "The kernel gave no memory."},
    {FLT_ERR_SEEK, "FLT_ERR_SEEK", "A seek failed."},
    {FLT_ERR_WRITE, "FLT_ERR_WRITE", "Writing the file failed."},
    {FLT_ERR_READ, "FLT_ERR_READ",
     "A read returned fewer bytes than asked for: the file is shorter than its layout says."},
    {FLT_ERR_NONAME, "FLT_ERR_NONAME", "The request has no file name."},
    {FLT_ERR_NOTPSD, "FLT_ERR_NOTPSD", "The signature is not \"8BPS\" or the version is not 1."},
    {FLT_ERR_OPEN, "FLT_ERR_OPEN", "Opening the file for reading failed."},
    {FLT_ERR_CREATE, "FLT_ERR_CREATE", "Creating the file for writing failed."},
    {FLT_ERR_VARIANT, "FLT_ERR_VARIANT",
     "The colour mode or the channel count is not one the module describes."},
    {FLT_ERR_DEPTH, "FLT_ERR_DEPTH", "The bits per pixel are not supported."},
};

/* The table entry for a result, or null for a value the module never makes
 * itself (a host callback's own value). */
static inline const FltResultInfo* fltResultInfo(int32_t value) {
    for (size_t i = 0; i < sizeof FLT_RESULTS / sizeof FLT_RESULTS[0]; ++i) {
        if (FLT_RESULTS[i].value == value) return &FLT_RESULTS[i];
    }
    return NULL;
}
