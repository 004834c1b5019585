/* Kernel services the module imports from the host's kernel library
 * (QVCORE.dll, by ordinal). Arguments and results are 32 bits wide on the
 * 32-bit target; blocks and palette objects are pointers.
 *
 * A Win32 host links the kernel through its import library or resolves the
 * services by ordinal (KERNEL_ORDINAL_*) into the pointer types below; on
 * Linux the services are C symbols of the kernel library. */
#pragma once

#include <stdint.h>

#include "abi.h"
#include "host_records.h"

/* Open flags and permissions, numbered as in the Windows runtime's
 * low-level open. */
#define KERNEL_OPEN_READ 0x8000        /* binary, read-only */
#define KERNEL_OPEN_CREATE 0x8302      /* binary, truncate, create, read-write */
#define KERNEL_PERMISSION_READ 0x100
#define KERNEL_PERMISSION_WRITE 0x80

/* Seek origins. */
#define KERNEL_SEEK_SET 0
#define KERNEL_SEEK_CUR 1

/* Export ordinals of the services in QVCORE.dll. */
#define KERNEL_ORDINAL_LOAD_FINISHED 134
#define KERNEL_ORDINAL_IS_GREY_TABLE 147
#define KERNEL_ORDINAL_GREY_PALETTE 185
#define KERNEL_ORDINAL_PALETTE_FROM_TABLE 186
#define KERNEL_ORDINAL_FILL_GREY_TABLE 187
#define KERNEL_ORDINAL_ALLOC 203
#define KERNEL_ORDINAL_FREE 208
#define KERNEL_ORDINAL_CLOSE 217
#define KERNEL_ORDINAL_OPEN 218
#define KERNEL_ORDINAL_READ 219
#define KERNEL_ORDINAL_SEEK 220
#define KERNEL_ORDINAL_WRITE 221

FLT_BEGIN_DECLS
/* 218: a handle of 0 or more, negative on failure. */
int32_t FLT_CDECL kernelOpen(const char* fileName, int32_t flags, int32_t permission);
/* 219: bytes read from the current position, which advances. */
int32_t FLT_CDECL kernelRead(int32_t handle, void* buffer, uint32_t count);
/* 220: the new absolute position, -1 on failure. */
int32_t FLT_CDECL kernelSeek(int32_t handle, int32_t offset, int32_t origin);
/* 221: bytes written. */
int32_t FLT_CDECL kernelWrite(int32_t handle, const void* buffer, uint32_t count);
/* 217 */
int32_t FLT_CDECL kernelClose(int32_t handle);
/* 203: a block of size bytes, null on failure. */
void* FLT_STDCALL kernelAlloc(uint32_t size);
/* 208: only blocks from kernelAlloc. */
void FLT_STDCALL kernelFree(void* block);
/* 186: a palette object from entryCount colour-table entries. */
KernelPalette FLT_STDCALL kernelPaletteFromTable(const RgbQuad* firstEntry, int32_t entryCount);
/* 185: a grey palette object of the given bit depth (always 8). */
KernelPalette FLT_STDCALL kernelGreyPalette(int32_t bitDepth);
/* 187: fills the colour table with the grey ramp, entry i = (i, i, i). */
void FLT_STDCALL kernelFillGreyTable(BitmapRecord* bitmap);
/* 147: 1 when every entry i of the colour table is (i, i, i). */
int32_t FLT_STDCALL kernelIsGreyTable(const BitmapRecord* bitmap);
/* 134: tells the kernel that the loader is done with the record. */
void FLT_STDCALL kernelLoadFinished(BitmapRecord* bitmap);
FLT_END_DECLS

/* Pointer types of the services, with their calling conventions. */
typedef int32_t(FLT_CDECL* KernelOpenFn)(const char* fileName, int32_t flags, int32_t permission);
typedef int32_t(FLT_CDECL* KernelReadFn)(int32_t handle, void* buffer, uint32_t count);
typedef int32_t(FLT_CDECL* KernelSeekFn)(int32_t handle, int32_t offset, int32_t origin);
typedef int32_t(FLT_CDECL* KernelWriteFn)(int32_t handle, const void* buffer, uint32_t count);
typedef int32_t(FLT_CDECL* KernelCloseFn)(int32_t handle);
typedef void*(FLT_STDCALL* KernelAllocFn)(uint32_t size);
typedef void(FLT_STDCALL* KernelFreeFn)(void* block);
typedef KernelPalette(FLT_STDCALL* KernelPaletteFromTableFn)(const RgbQuad* firstEntry, int32_t entryCount);
typedef KernelPalette(FLT_STDCALL* KernelGreyPaletteFn)(int32_t bitDepth);
typedef void(FLT_STDCALL* KernelFillGreyTableFn)(BitmapRecord* bitmap);
typedef int32_t(FLT_STDCALL* KernelIsGreyTableFn)(const BitmapRecord* bitmap);
typedef void(FLT_STDCALL* KernelLoadFinishedFn)(BitmapRecord* bitmap);
